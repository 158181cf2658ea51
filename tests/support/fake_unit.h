// An Engine DJ standalone unit for tests, speaking StageLinQ over real sockets: it announces
// itself on UDP (the discovery port), accepts the main connection and offers "StateMap" and
// "FileTransfer", pushes deck state updates to every state-map subscriber, and serves the
// Engine library databases of its drives over file transfer. It can misbehave on purpose.
// Make it on a thread inside the network namespace it is to run in (NetnsPair::thread_in)
// or on loopback; its own threads stay there. Everything stops on destruction.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tulvex::testing {

struct FakeUnitOptions {
  std::string address = "127.0.0.1";          // where its TCP services listen and it announces from
  std::string broadcast = "127.255.255.255";  // where its announcements go
  uint16_t discovery_port = 51337;            // where its announcements go
  // Where it listens for other announcements (0: a port of its own, hearing nothing): on
  // loopback it must not share the client's port, which would split unicast datagrams.
  uint16_t hear_port = 51337;
  std::string name = "SC6000";
  std::string token = "fake-unit-token!";  // 16 bytes: two units of one model differ here
  std::string software = "JP11";
  std::string version = "4.1.0";
  bool offer_services = true;       // false: the main connection stays silent
  bool offer_file_transfer = true;  // false: only "StateMap" is offered
  // The main connection sends an id outside the protocol's table instead of its offers.
  bool unknown_message = false;
  // The main connection sends half a message id and closes.
  bool close_mid_message = false;
  // Stat replies one byte short (no fingerprint, so every check copies again).
  bool short_stat = false;
  // The size a transfer is opened with, whatever the file's (0: the file's own).
  uint32_t claimed_size = 0;
};

// One drive of the unit: its Engine library files (an empty hm.db is served as size 0).
struct FakeDrive {
  std::string m_db;
  std::string hm_db;
  uint64_t modified = 1700000000;  // what the stat reply gives as modification time
};

class FakeUnit {
 public:
  explicit FakeUnit(FakeUnitOptions options);
  ~FakeUnit();
  FakeUnit(const FakeUnit&) = delete;
  FakeUnit& operator=(const FakeUnit&) = delete;

  // Sets a deck state ("Track/SongName", ...) and pushes it to every subscriber; later
  // subscribers get the latest value of each path they subscribe to.
  void set_state(int deck, const std::string& name, const nlohmann::json& value);
  // Puts a drive in (or replaces its files) or takes it out.
  void set_drive(const std::string& source, FakeDrive drive);
  void remove_drive(const std::string& source);
  // File transfers after this many more chunk frames close the connection half way (-1: never).
  void break_transfers_after(int chunks);
  // Stops announcing and closes every connection (the unit went silent), or starts again.
  void set_silent(bool silent);
  // Stops announcing and sending while its connections stay open (it lost power or its cable:
  // nothing says goodbye), or starts again.
  void set_mute(bool mute);
  // A pause before every chunk of a file transfer.
  void set_chunk_gap(std::chrono::milliseconds gap) {
    chunk_gap_ms_ = static_cast<int>(gap.count());
  }

  int main_connections() const { return main_connections_; }
  int file_downloads() const { return downloads_; }  // files whose transfer was opened
  int downloads_of(const std::string& file) const;   // of "m.db" or "hm.db", on any drive
  bool answered_services_request() const { return answered_; }
  std::set<std::string> heard() const;             // addresses of tulvex announcements
  std::vector<std::string> subscriptions() const;  // paths, in arrival order
  uint16_t main_port() const { return main_port_; }

 private:
  void announce_loop();
  void accept_loop();
  void serve_main(int fd);
  void serve_statemap(int fd);
  void serve_file_transfer(int fd);
  bool read_hello(int fd);
  bool send_locked(int fd, const std::string& bytes);
  void spawn(std::function<void()> body);

  FakeUnitOptions options_;
  int main_fd_ = -1, statemap_fd_ = -1, transfer_fd_ = -1;
  uint16_t main_port_ = 0, statemap_port_ = 0, transfer_port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false};
  std::atomic<bool> mute_{false};
  std::atomic<int> chunk_gap_ms_{0};
  std::atomic<int> generation_{0};  // bumped when the unit goes silent: connections end
  std::atomic<int> main_connections_{0};
  std::atomic<int> downloads_{0};
  std::atomic<int> break_after_{-1};
  std::atomic<bool> answered_{false};

  mutable std::mutex mu_;
  std::map<std::string, nlohmann::json> states_;  // path -> latest value
  std::map<std::string, FakeDrive> drives_;
  std::set<std::string> heard_;
  std::map<std::string, int> downloads_of_;
  std::vector<std::string> subscriptions_;
  std::set<int> subscribers_;  // state-map connections
  std::mutex send_mu_;         // one writer at a time on any connection
  std::vector<std::thread> threads_;
  std::thread announcer_, acceptor_;
};

}  // namespace tulvex::testing
