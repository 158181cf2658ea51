#include "support/fake_dbserver.h"

#include "support/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tulvex::testing {

namespace pl = live::prolink;

namespace {

pl::DbArg num(uint32_t v) {
  return {pl::TAG_NUMBER, pl::db_number(v)};
}
pl::DbArg str(const std::string& s) {
  return {pl::TAG_STRING, pl::db_string(s)};
}

// One menu item: the number at argument 1, the text at 3, the kind at 6.
std::string item(uint32_t tx, uint32_t kind, uint32_t number, const std::string& text) {
  return pl::db_message(tx, pl::MSG_MENU_ITEM,
                        {num(0), num(number), num(0), str(text), num(0), str(""), num(kind), num(0),
                         num(0), num(0), num(0), num(0)});
}

}  // namespace

FakeDbServer::FakeDbServer(std::map<uint32_t, pl::TrackMetadata> tracks, Fault fault,
                           const std::string& address, uint16_t query_port)
    : tracks_(std::move(tracks)), fault_(fault), query_port_(query_port) {
  query_fd_ = tcp_listen(address, query_port_);
  db_fd_ = tcp_listen(address, db_port_);
  thread_ = std::thread([this] { run(); });
}

FakeDbServer::~FakeDbServer() {
  stop_ = true;
  thread_.join();
  ::close(query_fd_);
  ::close(db_fd_);
}

void FakeDbServer::run() {
  while (!stop_) {
    pollfd p[2] = {{query_fd_, POLLIN, 0}, {db_fd_, POLLIN, 0}};
    if (::poll(p, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      const int fd = ::accept(p[i].fd, nullptr, nullptr);
      if (fd < 0) continue;
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (i == 0)
        serve_query(fd);
      else
        serve_db(fd);
      ::close(fd);
    }
  }
}

void FakeDbServer::serve_query(int fd) {
  std::string got;
  if (!read_exact(fd, got, pl::DB_PORT_QUERY.size()) || got != pl::DB_PORT_QUERY) return;
  send_all(fd, std::string{static_cast<char>(db_port_ >> 8), static_cast<char>(db_port_ & 0xFF)});
}

void FakeDbServer::serve_db(int fd) {
  std::string greeting;
  if (!read_exact(fd, greeting, 5)) return;
  if (fault_ == Fault::kBadGreeting) greeting[4] = 2;
  send_all(fd, greeting);
  std::string pending;
  std::optional<uint32_t> asked;
  char buf[4096];
  while (!stop_) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    pending.append(buf, static_cast<size_t>(n));
    pl::DbMessages parsed;
    try {
      parsed = pl::parse_db_messages(pending);
    } catch (const pl::DbError&) {
      return;
    }
    pending = parsed.remainder;
    for (const auto& m : parsed.messages) {
      if (m.kind == pl::MSG_SETUP) {
        ++setups_;
        send_all(fd, pl::db_message(m.transaction_id,
                                    fault_ == Fault::kRefuseNumber ? 0x4302 : pl::MSG_AVAILABLE,
                                    {num(0), num(1)}));
      } else if (m.kind == pl::MSG_METADATA) {
        asked = m.args.size() > 1 ? pl::as_number(m.args[1]) : std::nullopt;
        const bool known = asked && tracks_.count(*asked);
        send_all(fd, pl::db_message(m.transaction_id, pl::MSG_AVAILABLE,
                                    {num(pl::MSG_METADATA), num(known ? 7 : 0xFFFFFFFF)}));
      } else if (m.kind == pl::MSG_RENDER && asked && tracks_.count(*asked)) {
        const auto& t = tracks_.at(*asked);
        const uint32_t tx = m.transaction_id;
        std::string menu = pl::db_message(tx, pl::MSG_MENU_HEADER, {});
        menu += item(tx, pl::ITEM_TITLE, 0, t.title);
        menu += item(tx, pl::ITEM_ARTIST, 0, t.artist);
        menu += item(tx, pl::ITEM_GENRE, 0, t.genre);
        menu += item(tx, pl::ITEM_KEY, 0, t.key);
        menu += item(tx, pl::ITEM_DURATION, static_cast<uint32_t>(t.duration_s.value_or(0)), "");
        menu += item(tx, pl::ITEM_TEMPO, static_cast<uint32_t>(t.bpm.value_or(0) * 100), "");
        menu += pl::db_message(tx, pl::MSG_MENU_FOOTER, {});
        if (fault_ == Fault::kCloseMidMessage) {
          send_all(fd, menu.substr(0, menu.size() / 2));
          return;
        }
        send_all(fd, menu);
      }
    }
  }
}

}  // namespace tulvex::testing
