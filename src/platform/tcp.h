// A TCP connection with time-outs, for talking to DJ hardware on the local network (a
// player's database server). Blocking calls, each bounded by the time-out given at connect.
// A stream belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tulvex::platform {
class StopEvent;
}

namespace tulvex::platform::tcp {

// A connection failed, timed out or was closed by the other side.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Stream {
 public:
  Stream() = default;
  ~Stream();
  Stream(Stream&& other) noexcept;
  Stream& operator=(Stream&& other) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Connects to an IPv4 address within `timeout_s`; the same time-out then bounds every send
  // and receive. With a stop event, a connect or receive also ends (Error "stopped") within a
  // quarter of a second of it being set; the event must outlive the stream. Throws Error.
  // With `via_interface` (a system interface index), the connection leaves by that interface
  // whatever the routing table says (two interfaces in one link-local range); where the
  // system refuses, it goes by the routing table.
  static Stream connect(const std::string& ip, uint16_t port, double timeout_s,
                        const StopEvent* stop = nullptr, unsigned via_interface = 0);

  // Sends every byte. Throws Error.
  void send_all(std::string_view bytes);
  // Up to `max` bytes as they arrive; empty when the other side closed. Throws Error on a
  // time-out or failure.
  std::string receive_some(size_t max);
  // Exactly `n` bytes. Throws Error ("closed by device") when the other side closes first.
  std::string receive_exact(size_t n);

  // Replaces the time-out that bounds each later send and receive.
  void set_timeout(double timeout_s);
  // Lets the system probe an idle connection: after `idle_s` without traffic, a probe every
  // `interval_s`, and the connection fails after `count` unanswered ones (a peer that lost
  // power or its cable never closes it). Where the system has no such settings, only its
  // default probing is switched on.
  void set_keepalive(int idle_s, int interval_s, int count);
  // Waits up to `timeout_s` for bytes (or the other side's close) to read: false on time-out.
  // Throws Error "stopped" when the stop event is set, Error on a failure.
  bool wait_readable(double timeout_s) const;

  void close();
  bool is_open() const { return fd_ >= 0; }

 private:
  explicit Stream(std::intptr_t fd) : fd_(fd) {}
  // Waits until the socket can be read (or written, when `write`), the time-out passes (Error)
  // or the stop event is set (Error "stopped").
  void wait_for(bool write, double timeout_s, const char* what) const;
  // The same wait, answering false on time-out.
  bool ready_within(bool write, double timeout_s, const char* what) const;
  std::intptr_t fd_ = -1;
  double timeout_s_ = 0;
  const StopEvent* stop_ = nullptr;
};

}  // namespace tulvex::platform::tcp
