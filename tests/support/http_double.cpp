/*
 * Runs two loopback test servers. HttpDouble wraps a cpp-httplib server on its own thread: each
 * GET or POST is copied into a Received, recorded under mu_, and answered by the handler for its
 * path, else the fallback, else a default Reply. stop() and start() tear the server down and build
 * a new one on the same port. SilentPeer owns a raw listening socket and a thread running run(),
 * which accepts connections, reads each one's request line into a Conn and never writes back. Its
 * query methods and let_go() share conns_ and the flags with that thread under mu_.
 */
#include "support/http_double.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "support/sockets.h"

#if defined(__SANITIZE_THREAD__)
// The double's server is Debian's cpp-httplib, a shared library built without ThreadSanitizer:
// its own threads' locking is invisible to the checker, which then reports races inside it
// (a memcmp of one worker against a memcpy of another) that are not ours. Races in our code
// elsewhere still show: a report is dropped only when the library is on one of its stacks.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libcpp-httplib.so\n";
}
#endif

namespace tulvex::testing {

// Names match ignoring ASCII case, so header("content-type") finds "Content-Type". With no match
// it answers an empty string, the same as for a header sent empty.
std::string Received::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      return v;
  return {};
}

std::string Received::param(const std::string& name) const {
  // A missing name gives an empty string; with several values for one name, find gives one of
  // them.
  const auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

// An empty certificate file selects plain HTTP in make_server() and url().
HttpDouble::HttpDouble() : HttpDouble("", "") {}

HttpDouble::HttpDouble(std::string cert_file, std::string key_file)
    : cert_file_(std::move(cert_file)), key_file_(std::move(key_file)) {
  make_server();
  // Binding before serve() fixes port_, which start() binds again later; a result of zero or less
  // means no port could be bound.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test double: cannot listen");
  serve();
}

bool HttpDouble::serves_tls() {
#if defined(CPPHTTPLIB_OPENSSL_SUPPORT)
  return true;
#else
  return false;
#endif
}

// Wakes delayed replies and joins the server thread before the members go, so no request is
// handled on a destroyed object.
HttpDouble::~HttpDouble() {
  stop();
}

void HttpDouble::make_server() {
  // Called again by start(): a stopped server is replaced by a new one rather than reused.
  if (cert_file_.empty()) {
    server_ = std::make_unique<httplib::Server>();
  } else {
#if defined(CPPHTTPLIB_OPENSSL_SUPPORT)
    server_ = std::make_unique<httplib::SSLServer>(cert_file_.c_str(), key_file_.c_str());
#else
    // cpp-httplib speaks TLS through OpenSSL alone, which the Windows build does without.
    throw std::runtime_error("test double: built without TLS");
#endif
  }
  if (!server_->is_valid()) throw std::runtime_error("test double: cannot set up the server");
}

std::string HttpDouble::url() const {
  return (cert_file_.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port_);
}

void HttpDouble::on(const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  // A second on() for the same path replaces the first.
  handlers_[path] = std::move(handler);
}

void HttpDouble::fallback(Handler handler) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(handler);
}

void HttpDouble::answer_all(Reply reply) {
  std::lock_guard lock(mu_);
  handlers_.clear();
  // The reply is copied into the lambda; clearing handlers_ makes every path reach it.
  fallback_ = [reply](const Received&) { return reply; };
}

std::vector<Received> HttpDouble::received() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so a test can inspect it while requests keep arriving.
  return received_;
}

std::vector<Received> HttpDouble::received(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<Received> out;
  for (const auto& r : received_)
    if (r.path == path) out.push_back(r);
  return out;
}

size_t HttpDouble::count(const std::string& path) const {
  // Counts through received(path), which takes mu_ itself; std::mutex is not recursive, so this
  // must not lock first.
  return received(path).size();
}

void HttpDouble::clear_received() {
  std::lock_guard lock(mu_);
  received_.clear();
}

Reply HttpDouble::reply_for(const Received& r) {
  // The request is recorded before a handler is chosen, so it shows in received() even when the
  // handler throws. Handlers run with mu_ held: a handler that calls a locking member of the same
  // double would deadlock.
  std::lock_guard lock(mu_);
  received_.push_back(r);
  const auto it = handlers_.find(r.path);
  if (it != handlers_.end()) return it->second(r);
  if (fallback_) return fallback_(r);
  return Reply{};
}

void HttpDouble::serve() {
  {
    std::lock_guard lock(mu_);
    // Reset so that a double restarted after stop() honours delays again.
    stopping_ = false;
  }
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    Received r;
    r.method = req.method;
    r.path = req.path;
    for (const auto& [k, v] : req.params)
      r.params.emplace(k, v);
    for (const auto& [k, v] : req.headers)
      r.headers[k] = v;
    r.body = req.body;  // the server has undone the gzip already
    const Reply reply = reply_for(r);
    if (reply.delay_s > 0) {
      std::unique_lock lock(mu_);
      // Waits with mu_ released. stop() sets stopping_ and notifies, so a pending delay ends at
      // once instead of holding up the join.
      cv_.wait_for(lock, std::chrono::duration<double>(reply.delay_s),
                   [this] { return stopping_; });
    }
    res.status = reply.status;
    if (reply.cut) {
      // The provider writes nothing and returns false, so the client gets the status and an
      // announced length of the body size plus 100 (102 for "{}"), then a closed connection.
      res.set_content_provider(reply.body.size() + 100, "application/json",
                               [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    res.set_content(reply.body, "application/json");
  };
  // The pattern ".*" sends every path of both methods to the same lambda.
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  // listen_after_bind() blocks until stop(), so it runs on thread_.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Connections queue on the bound socket already; stop() needs the loop to be running.
  while (!server_->is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void HttpDouble::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // server_ is null only if make_server() threw before assigning it.
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

void HttpDouble::start() {
  // A running double is left as it is; after stop() the thread has been joined and is no longer
  // joinable.
  if (thread_.joinable()) return;
  make_server();
  // It must be the same port, because tests keep url(); this throws if another socket has taken
  // the port meanwhile.
  if (!server_->bind_to_port("127.0.0.1", port_))
    throw std::runtime_error("test double: cannot listen again on its port");
  serve();
}

}  // namespace tulvex::testing

namespace tulvex::testing {

namespace sys = platform::sys;

namespace {
constexpr size_t kMaxSilentConnections = 60;  // within what select() takes on Windows
constexpr size_t kMaxHeadBytes = 8192;
}  // namespace

SilentPeer::SilentPeer() {
  uint16_t port = 0;
  // tcp_listen fills in the port it bound.
  listen_fd_ = tcp_listen("127.0.0.1", port);
  if (listen_fd_ == sys::kNone || port == 0) throw std::runtime_error("silent peer: cannot listen");
  port_ = port;
  // The thread starts last, so run() sees port_ and listen_fd_ already set.
  thread_ = std::thread([this] { run(); });
}

// let_go() returns only once run() has closed every open connection. stopping_ is then set so that
// run() returns on its next pass.
SilentPeer::~SilentPeer() {
  let_go();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  if (thread_.joinable()) thread_.join();
  sys::close_socket(listen_fd_);
}

std::string SilentPeer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void SilentPeer::let_go() {
  std::unique_lock lock(mu_);
  // Stays set from then on: run() also closes each later connection right after accepting it.
  letting_go_ = true;
  // The serving thread closes the connections (it alone waits on them); this waits for it.
  let_go_cv_.wait(lock, [this] {
    return stopping_ ||
           std::none_of(conns_.begin(), conns_.end(), [](const Conn& c) { return c.open; });
  });
}

// which is 0 for every request whose request line arrived, 1 for those still open, and 2 for those
// closed by their client rather than by let_go. A Conn with an empty target is never counted. The
// query is cut before comparing, so "/requests?a=x" counts for "/requests".
size_t SilentPeer::count(const std::string& path, int which) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const Conn& c : conns_) {
    if (c.target.empty()) continue;
    const std::string p = c.target.substr(0, c.target.find('?'));
    if (!path.empty() && p != path) continue;
    if (which == 0 || (which == 1 && c.open) || (which == 2 && !c.open && !c.let_go)) ++n;
  }
  return n;
}

size_t SilentPeer::seen(const std::string& path) const {
  return count(path, 0);
}

size_t SilentPeer::held(const std::string& path) const {
  return count(path, 1);
}

size_t SilentPeer::given_up(const std::string& path) const {
  return count(path, 2);
}

std::vector<std::string> SilentPeer::targets() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const Conn& c : conns_)
    if (!c.target.empty()) out.push_back(c.target);
  return out;
}

void SilentPeer::run() {
  for (;;) {
    std::vector<sys::Wait> waits;
    std::vector<size_t> which;  // index into conns_ of each wait after the first
    {
      std::unique_lock lock(mu_);
      // Closing happens on this thread, the only one that waits on these sockets; let_go() is
      // woken afterwards.
      if (letting_go_) {
        for (Conn& c : conns_)
          if (c.open) {
            sys::close_socket(c.fd);
            c.fd = sys::kNone;
            c.open = false;
            c.let_go = true;
          }
        let_go_cv_.notify_all();
      }
      if (stopping_) return;
      // Slot 0 is always the listening socket; each open connection follows and maps back through
      // which.
      waits.push_back(sys::Wait{.handle = listen_fd_, .read = true});
      for (size_t i = 0; i < conns_.size(); ++i)
        if (conns_[i].open) {
          waits.push_back(sys::Wait{.handle = conns_[i].fd, .read = true});
          which.push_back(i);
        }
    }
    // When nothing is ready, or on an error, the loop goes back to recheck the flags under the
    // lock.
    if (sys::wait_sockets(waits, 20) <= 0) continue;
    std::lock_guard lock(mu_);
    if (waits[0].ready) {
      const auto fd = static_cast<sys::Handle>(::accept(sys::native(listen_fd_), nullptr, nullptr));
      if (fd != sys::kNone) {
        const size_t open = static_cast<size_t>(
            std::count_if(conns_.begin(), conns_.end(), [](const Conn& c) { return c.open; }));
        // Only open connections count toward the cap, so a closed one frees its slot. conns_
        // itself keeps every Conn, which is why targets() and the counts still see closed
        // requests.
        if (letting_go_ || open >= kMaxSilentConnections)
          sys::close_socket(fd);
        else
          conns_.push_back(Conn{.fd = fd});
      }
    }
    for (size_t k = 1; k < waits.size(); ++k) {
      if (!waits[k].ready) continue;
      // Indices stay valid because conns_ only grows; the reference is taken after any push_back
      // above.
      Conn& c = conns_[which[k - 1]];
      char buf[16384];
      const auto n = ::recv(sys::native(c.fd), buf, sizeof buf, 0);
      if (n <= 0) {  // the client gave up (or failed): its request was never answered
        sys::close_socket(c.fd);
        c.fd = sys::kNone;
        c.open = false;
        continue;
      }
      // Only the request line is kept; a head that reaches kMaxHeadBytes without a CRLF stops
      // growing and leaves target empty.
      if (c.target.empty() && c.head.size() < kMaxHeadBytes) {
        c.head.append(buf, static_cast<size_t>(n));
        const size_t end = c.head.find("\r\n");
        if (end != std::string::npos) {
          const std::string line = c.head.substr(0, end);
          const size_t a = line.find(' ');
          const size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
          // For "GET /a?b HTTP/1.1", a is 3 and b is 8, giving "/a?b". With no second space the
          // rest of the line is taken; with no space at all, target becomes "?".
          c.target = a == std::string::npos ? "?" : line.substr(a + 1, b - a - 1);
        }
      }
      // Everything after the request line is read and dropped, so a sender never blocks.
    }
  }
}

}  // namespace tulvex::testing
