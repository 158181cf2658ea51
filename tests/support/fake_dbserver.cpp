/*
 * Runs a fake player database server on one background thread. The thread polls two listening TCP
 * sockets and serves each accepted connection to its end before polling again, so only one client
 * is handled at a time. The query socket answers the port-query string with the database port. The
 * database socket echoes the greeting, then parses messages as they arrive and answers setup,
 * metadata and render requests. Each request is checked against the arguments a player expects;
 * mismatches go to complaints, and announced numbers and asked ids are recorded as well, all under
 * mu_, which the accessors take to copy them out.
 */
#include "support/fake_dbserver.h"

#include "support/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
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
  // The other nine arguments are zeros or an empty string, twelve in all.
  return pl::db_message(tx, pl::MSG_MENU_ITEM,
                        {num(0), num(number), num(0), str(text), num(0), str(""), num(kind), num(0),
                         num(0), num(0), num(0), num(0)});
}

// The request-origin word a request must carry: our number, the data menu (1), the slot and
// the track type, a byte each from the top. Written out here so as not to share the client's
// mistakes.
uint32_t origin_word(uint32_t ours, uint8_t slot) {
  constexpr uint32_t kDataMenu = 1, kRekordboxTrack = 1;
  // For example, player number 2 in slot 3 gives 0x02010301.
  return ours << 24 | kDataMenu << 16 | uint32_t{slot} << 8 | kRekordboxTrack;
}

std::string hex(uint32_t v) {
  char buf[16];
  // Eight hex digits with a prefix, so a complaint shows each byte of the origin word.
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

}  // namespace

FakeDbServer::FakeDbServer(std::map<uint32_t, pl::TrackMetadata> tracks, Fault fault,
                           const std::string& address, uint16_t query_port, uint8_t slot)
    : tracks_(std::move(tracks)), fault_(fault), slot_(slot), query_port_(query_port) {
  // Both sockets are listening before the thread starts, so a client may connect as soon as the
  // constructor returns.
  query_fd_ = tcp_listen(address, query_port_);
  db_fd_ = tcp_listen(address, db_port_);
  thread_ = std::thread([this] { run(); });
}

FakeDbServer::~FakeDbServer() {
  // The loop sees stop_ after each poll timeout of at most 100 ms, but a connection being served
  // can delay join by up to its 5 s receive timeout.
  stop_ = true;
  thread_.join();
  ::close(query_fd_);
  ::close(db_fd_);
}

void FakeDbServer::run() {
  while (!stop_) {
    pollfd p[2] = {{query_fd_, POLLIN, 0}, {db_fd_, POLLIN, 0}};
    // A timeout and an error both go round again, which is how stop_ gets noticed.
    if (::poll(p, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      const int fd = ::accept(p[i].fd, nullptr, nullptr);
      if (fd < 0) continue;
      // Without this timeout, a silent client would hold the only thread forever; with it, recv
      // fails and the connection is dropped.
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
  // A short or different query closes the connection without a reply.
  if (!read_exact(fd, got, pl::DB_PORT_QUERY.size()) || got != pl::DB_PORT_QUERY) return;
  // The port is sent high byte first: 50000 goes out as 0xC3 then 0x50.
  send_all(fd, std::string{static_cast<char>(db_port_ >> 8), static_cast<char>(db_port_ & 0xFF)});
}

void FakeDbServer::serve_db(int fd) {
  std::string greeting;
  // The five-byte greeting is echoed back unchanged, unless kBadGreeting sets its last byte to 2.
  if (!read_exact(fd, greeting, 5)) return;
  if (fault_ == Fault::kBadGreeting) greeting[4] = 2;
  send_all(fd, greeting);
  constexpr uint32_t kMenuItems = 7;  // the items of every menu served
  // Bytes that do not yet form a whole message carry over to the next recv.
  std::string pending;
  // The rekordbox id of the latest metadata request; only that id is rendered, and only if it is
  // among the tracks.
  std::optional<uint32_t> asked;
  std::optional<uint32_t> ours;  // the number announced on this connection
  char buf[4096];
  // The arguments of a message, all numbers, or absent.
  const auto numbers_of = [](const pl::DbMessage& m) -> std::optional<std::vector<uint32_t>> {
    std::vector<uint32_t> out;
    for (const auto& a : m.args) {
      const auto n = pl::as_number(a);
      if (!n) return std::nullopt;
      out.push_back(*n);
    }
    return out;
  };
  while (!stop_) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    pending.append(buf, static_cast<size_t>(n));
    pl::DbMessages parsed;
    try {
      // A malformed stream ends the connection; the remainder keeps a trailing partial message for
      // later.
      parsed = pl::parse_db_messages(pending);
    } catch (const pl::DbError&) {
      return;
    }
    pending = parsed.remainder;
    for (const auto& m : parsed.messages) {
      const auto args = numbers_of(m);
      if (m.kind == pl::MSG_SETUP) {
        ++setups_;
        // A bad setup is still answered, but ours stays unset, so the metadata requests that
        // follow are complained about.
        if (!args || args->size() != 1 || (*args)[0] < 1 || (*args)[0] > 4) {
          complain("setup does not announce one player number of 1 to 4");
        } else {
          ours = (*args)[0];
          std::lock_guard<std::mutex> lock(mu_);
          numbers_.push_back(*ours);
        }
        if (m.transaction_id != pl::DB_SETUP_TX)
          complain("setup with transaction " + hex(m.transaction_id));
        // The reply reuses the request's transaction id; kRefuseNumber swaps the reply kind.
        send_all(fd, pl::db_message(m.transaction_id,
                                    fault_ == Fault::kRefuseNumber ? 0x4302 : pl::MSG_AVAILABLE,
                                    {num(0), num(1)}));
      } else if (m.kind == pl::MSG_METADATA) {
        // Read from the raw second argument before validation, so even a request that is
        // complained about selects the track to render.
        asked = m.args.size() > 1 ? pl::as_number(m.args[1]) : std::nullopt;
        if (!args || args->size() != 2 || !ours) {
          complain("metadata request without a setup, or without two number arguments");
        } else {
          if ((*args)[0] != origin_word(*ours, slot_))
            complain("metadata request from " + hex((*args)[0]) + ", not " +
                     hex(origin_word(*ours, slot_)));
          std::lock_guard<std::mutex> lock(mu_);
          asked_.push_back((*args)[1]);
        }
        // A known id is offered kMenuItems items; an unknown id gets 0xFFFFFFFF as the count.
        const bool known = asked && tracks_.count(*asked);
        send_all(fd, pl::db_message(m.transaction_id, pl::MSG_AVAILABLE,
                                    {num(pl::MSG_METADATA), num(known ? kMenuItems : 0xFFFFFFFF)}));
      } else if (m.kind == pl::MSG_RENDER && asked && tracks_.count(*asked)) {
        const std::vector<uint32_t> want = {
            ours ? origin_word(*ours, slot_) : 0, 0, kMenuItems, 0, kMenuItems, 0};
        if (!args || *args != want) complain("render request with other arguments than asked");
        const auto& t = tracks_.at(*asked);
        const uint32_t tx = m.transaction_id;
        std::string menu = pl::db_message(tx, pl::MSG_MENU_HEADER, {});
        menu += item(tx, pl::ITEM_TITLE, 0, t.title);
        menu += item(tx, pl::ITEM_ARTIST, 0, t.artist);
        menu += item(tx, pl::ITEM_GENRE, 0, t.genre);
        menu += item(tx, pl::ITEM_KEY, 0, t.key);
        menu += item(tx, pl::ITEM_DURATION, static_cast<uint32_t>(t.duration_s.value_or(0)), "");
        // Tempo is sent in hundredths: 124.5 BPM becomes 12450.
        menu += item(tx, pl::ITEM_TEMPO, static_cast<uint32_t>(t.bpm.value_or(0) * 100), "");
        menu += pl::db_message(tx, pl::MSG_MENU_FOOTER, {});
        // Sends only the first half of the menu bytes, then returns so run closes the connection.
        if (fault_ == Fault::kCloseMidMessage) {
          send_all(fd, menu.substr(0, menu.size() / 2));
          return;
        }
        send_all(fd, menu);
      }
    }
  }
}

void FakeDbServer::complain(const std::string& what) {
  std::lock_guard<std::mutex> lock(mu_);
  complaints_.push_back(what);
}

// The accessors return copies taken under mu_, so callers on other threads get a consistent
// snapshot.
std::vector<uint32_t> FakeDbServer::numbers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return numbers_;
}

std::vector<uint32_t> FakeDbServer::asked() const {
  std::lock_guard<std::mutex> lock(mu_);
  return asked_;
}

std::vector<std::string> FakeDbServer::complaints() const {
  std::lock_guard<std::mutex> lock(mu_);
  return complaints_;
}

}  // namespace tulvex::testing
