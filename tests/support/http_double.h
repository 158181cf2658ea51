// A loopback HTTP server standing in for an outside service (the host, the listener-request
// relay, the release manifest): it answers with what the test tells it, records every request
// as it received it (gzip bodies decompressed), and can be told to fail: refuse connections,
// answer slowly, cut the connection, answer an error status or text that is not JSON.
//
// SilentPeer stands in for the same services behind a network that swallows traffic: it takes
// every connection, reads what is sent, and never answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket_sys.h"

namespace httplib {
class Server;
}

namespace tulvex::testing {

struct Received {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> params;  // the query, decoded
  std::map<std::string, std::string> headers;      // names as sent
  std::string body;                                // decompressed when sent gzip
  std::string header(const std::string& name) const;
  std::string param(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::string body = "{}";
  double delay_s = 0;  // wait this long before answering
  bool cut = false;    // announce a body, then close the connection without sending it
};

class HttpDouble {
 public:
  using Handler = std::function<Reply(const Received&)>;

  HttpDouble();  // listens on 127.0.0.1, a free port
  // The same over HTTPS with the given certificate and key files (PEM); only where
  // `serves_tls()` (cpp-httplib's TLS needs OpenSSL, which the Windows build lacks).
  HttpDouble(std::string cert_file, std::string key_file);
  static bool serves_tls();
  ~HttpDouble();
  HttpDouble(const HttpDouble&) = delete;
  HttpDouble& operator=(const HttpDouble&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:{port}" ("https://" over TLS)

  // The answer for a path (any method); without one, `fallback`, by default 200 "{}".
  void on(const std::string& path, Handler handler);
  void fallback(Handler handler);
  // The same reply for every request from now on (replacing the path handlers).
  void answer_all(Reply reply);

  std::vector<Received> received() const;
  std::vector<Received> received(const std::string& path) const;
  size_t count(const std::string& path) const;
  void clear_received();

  // Closes the listening socket: connections are refused until `start`.
  void stop();
  // Listens again on the same port.
  void start();

 private:
  void serve();
  Reply reply_for(const Received& r);

  void make_server();

  std::string cert_file_, key_file_;  // empty: plain HTTP
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, Handler> handlers_;
  Handler fallback_;
  std::vector<Received> received_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

// A service that takes connections on loopback and never answers: each request is held until
// its client gives up and closes the connection (or the peer lets go). It tells which requests
// it holds and which ones their client gave up on, so a test can show that something answered
// within a client's time-out without timing it. Holds at most 60 connections; later ones
// are closed at once. Every call is safe from any thread.
class SilentPeer {
 public:
  SilentPeer();
  ~SilentPeer();  // lets go
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:{port}"

  // Requests whose request line named `path` (the query aside; "" for any): all of them, the
  // ones still held, and the ones whose client closed the connection unanswered.
  size_t seen(const std::string& path = "") const;
  size_t held(const std::string& path = "") const;
  size_t given_up(const std::string& path = "") const;
  // The request targets seen, path and query ("/requests?a=offline"), in order of arrival.
  std::vector<std::string> targets() const;

  // Closes every held connection and, from now on, each new one at once: clients still
  // waiting fail at once.
  void let_go();

 private:
  struct Conn {
    platform::sys::Handle fd = platform::sys::kNone;
    std::string head;    // what arrived, up to the end of the request line
    std::string target;  // from the request line, once it is in
    bool open = true;
    bool let_go = false;  // closed by let_go, not by its client
  };
  void run();
  size_t count(const std::string& path, int which) const;

  int port_ = 0;
  platform::sys::Handle listen_fd_ = platform::sys::kNone;
  mutable std::mutex mu_;
  std::vector<Conn> conns_;  // guarded by mu_
  bool letting_go_ = false;  // guarded by mu_
  bool stopping_ = false;    // guarded by mu_
  std::condition_variable let_go_cv_;
  std::thread thread_;
};

}  // namespace tulvex::testing
