#include "platform/http_server.h"

#include "platform/socket_sys.h"
// After the sockets: on Windows the library's header needs Winsock's first.
#include <microhttpd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "platform/numtext.h"
#include "platform/threads.h"

namespace tulvex::platform::http {
namespace {

using Clock = std::chrono::steady_clock;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A fixed set of named worker threads running queued jobs in order of arrival.
class WorkerPool {
 public:
  WorkerPool(const std::string& name, unsigned count) {
    for (unsigned i = 0; i < count; ++i)
      threads_.emplace_back([this, name] {
        platform::name_this_thread(name);
        run();
      });
  }
  ~WorkerPool() { stop(); }

  enum class Submitted { queued, full, closed };

  // Queues the job unless `max_waiting` jobs wait already or the pool is stopping.
  Submitted submit(std::function<void()> job, size_t max_waiting = SIZE_MAX) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return Submitted::closed;
      if (jobs_.size() >= max_waiting) return Submitted::full;
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
    return Submitted::queued;
  }

  // Takes no new job, runs the queued ones and waits for the threads.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // closed and drained
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool closed_ = false;                     // guarded by mu_
  std::vector<std::thread> threads_;
};

// One request from its headers to its answer; owned by the connection's request slot.
struct Pending {
  Request req;
  bool screened = false;  // the first call (headers only) is past
  std::optional<Response> answer;
  std::atomic<bool> ready{false};  // answer written (by a worker), then the connection resumed
};

std::string peer_address(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!info || !info->client_addr) return {};
  char text[INET6_ADDRSTRLEN] = {};
  const sockaddr* addr = info->client_addr;
  if (addr->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(addr);
    if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) return text;
  } else if (addr->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(addr);
    if (inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text)) return text;
  }
  return {};
}

struct Collect {
  std::vector<std::pair<std::string, std::string>>* out;
  size_t limit;
  size_t seen = 0;
};

MHD_Result collect_value(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* collect = static_cast<Collect*>(cls);
  if (++collect->seen > collect->limit) return MHD_NO;  // stops the walk
  collect->out->emplace_back(key ? key : "", value ? value : "");
  return MHD_YES;
}

}  // namespace

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

std::optional<std::string> Request::param(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return std::nullopt;
}

struct Server::Impl {
  Impl(Limits l, Screen s, Handle h, Route r)
      : limits(l), screen(std::move(s)), handle(std::move(h)), route(std::move(r)) {}

  // --- connections and the request deadline ---

  struct Conn {
    sys::Handle fd = sys::kNone;
    Clock::time_point waiting_since;  // opened, or its last answer went out
    bool busy = false;                // a request is being answered
    bool closing = false;             // the reaper has shut it down
  };

  static void on_connection(void* cls, MHD_Connection* c, void**,
                            MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    std::lock_guard<std::mutex> lock(self->conn_mu);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      self->conns[c] = Conn{.fd = info ? static_cast<sys::Handle>(info->connect_fd) : sys::kNone,
                            .waiting_since = Clock::now()};
    } else {
      // Called before the library closes the socket, so the reaper never touches a closed or
      // reused descriptor: it shuts sockets down only while holding this lock.
      self->conns.erase(c);
    }
  }

  void set_busy(MHD_Connection* c, bool busy) {
    std::lock_guard<std::mutex> lock(conn_mu);
    const auto it = conns.find(c);
    if (it == conns.end()) return;
    it->second.busy = busy;
    if (!busy) it->second.waiting_since = Clock::now();
  }

  // Closes connections that have not delivered a whole request in time: slow senders that
  // dribble their headers, stalled bodies, and idle keep-alive connections alike.
  void reap_loop() {
    platform::name_this_thread("tulvex-http-tmo");
    while (!reaper_stop.wait_for(1.0)) {
      const auto deadline = Clock::now() - std::chrono::seconds(limits.request_deadline_s);
      std::lock_guard<std::mutex> lock(conn_mu);
      for (auto& [c, conn] : conns)
        if (!conn.busy && !conn.closing && conn.fd != sys::kNone && conn.waiting_since < deadline) {
          sys::shutdown_socket(conn.fd);  // the event loop sees the end and closes it
          conn.closing = true;
        }
    }
  }

  // --- requests ---

  static MHD_Result queue(MHD_Connection* c, const Response& r) {
    MHD_Response* res = MHD_create_response_from_buffer(
        r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
    if (!res) return MHD_NO;
    MHD_add_response_header(res, "Content-Type", r.content_type.c_str());
    MHD_add_response_header(res, "Cache-Control", "no-store");
    if (!r.frameable) {
      MHD_add_response_header(res, "X-Frame-Options", "DENY");
      MHD_add_response_header(res, "Content-Security-Policy", "frame-ancestors 'none'");
    }
    const MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(r.status), res);
    MHD_destroy_response(res);
    return ok;
  }

  static Response plain(int status, std::string text) {
    return Response{.status = status, .body = std::move(text), .content_type = "text/plain"};
  }

  // The headers are in: every check that needs no body, answered before the body is read.
  std::optional<Response> first_look(MHD_Connection* c, Pending& p, const char* url,
                                     const char* method) {
    Request& req = p.req;
    req.method = method ? method : "";
    req.path = url ? url : "";
    req.peer = peer_address(c);
    Collect headers{&req.headers, limits.max_headers};
    MHD_get_connection_values(c, MHD_HEADER_KIND, collect_value, &headers);
    if (headers.seen > limits.max_headers) return plain(431, "request header fields too large");
    Collect query{&req.query, limits.max_headers};
    MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, collect_value, &query);
    if (query.seen > limits.max_headers) return plain(414, "too many query parameters");
    if (auto refusal = screen(req)) return refusal;
    const std::string encoding = req.header("Content-Encoding");
    if (!encoding.empty() && !iequals(encoding, "identity"))
      return plain(415, "compressed request bodies are not accepted");
    const std::string length = req.header("Content-Length");
    if (!length.empty()) {
      const auto n = platform::parse_int(length);
      if (!n || *n < 0) return plain(400, "bad request");
      if (static_cast<uint64_t>(*n) > limits.max_body_bytes)
        return plain(413, "request body too large");
    }
    return std::nullopt;
  }

  static MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method,
                               const char*, const char* upload, size_t* upload_size, void** slot) {
    auto* self = static_cast<Impl*>(cls);
    auto* p = static_cast<Pending*>(*slot);
    if (!p) {
      p = new Pending;
      *slot = p;
    }
    if (!p->screened) {
      p->screened = true;
      if (auto refusal = self->first_look(c, *p, url, method)) {
        self->set_busy(c, true);
        return queue(c, *refusal);  // the body, if any, is never read
      }
      return MHD_YES;
    }
    if (p->ready.load(std::memory_order_acquire)) return queue(c, *p->answer);
    if (*upload_size > 0) {
      // A chunked body has no length to check up front: past the cap the connection closes.
      if (p->req.body.size() + *upload_size > self->limits.max_body_bytes) return MHD_NO;
      p->req.body.append(upload, *upload_size);
      *upload_size = 0;
      return MHD_YES;
    }
    // The whole request is in: answer it on a worker of its lane.
    self->set_busy(c, true);
    MHD_suspend_connection(c);
    const Lane lane = self->route(p->req);
    WorkerPool& pool = lane == Lane::rebuild   ? *self->rebuild_pool
                       : lane == Lane::network ? *self->network_pool
                                               : *self->pool;
    const size_t max_waiting =
        lane == Lane::everyday ? SIZE_MAX : self->limits.max_waiting_per_lane;
    const auto queued = pool.submit(
        [self, c, p] {
          Response r;
          try {
            r = self->handle(p->req);
          } catch (const std::exception& e) {
            r = plain(500, std::string("internal error: ") + e.what());
          } catch (...) {
            r = plain(500, "internal error");
          }
          p->answer = std::move(r);
          p->ready.store(true, std::memory_order_release);
          MHD_resume_connection(c);
        },
        max_waiting);
    if (queued != WorkerPool::Submitted::queued) {
      p->answer = queued == WorkerPool::Submitted::full ? plain(503, "busy - try again in a moment")
                                                        : plain(503, "shutting down");
      p->ready.store(true, std::memory_order_release);
      MHD_resume_connection(c);
    }
    return MHD_YES;
  }

  static void on_completed(void* cls, MHD_Connection* c, void** slot, MHD_RequestTerminationCode) {
    auto* self = static_cast<Impl*>(cls);
    delete static_cast<Pending*>(*slot);
    *slot = nullptr;
    self->set_busy(c, false);
  }

  Limits limits;
  Screen screen;
  Handle handle;
  Route route;
  sys::Handle listen_fd = sys::kNone;
  MHD_Daemon* daemon = nullptr;
  std::unique_ptr<WorkerPool> pool, rebuild_pool, network_pool;
  std::mutex conn_mu;
  std::unordered_map<MHD_Connection*, Conn> conns;  // guarded by conn_mu
  platform::StopEvent reaper_stop;
  std::thread reaper;
  std::mutex life_mu;    // start and stop
  bool stopped = false;  // guarded by life_mu
};

Server::Server(Limits limits, Screen screen, Handle handle, Route route)
    : impl_(
          std::make_unique<Impl>(limits, std::move(screen), std::move(handle), std::move(route))) {}

Server::~Server() {
  stop();
}

int Server::bind(const std::string& address, int port) {
  const sys::Handle fd = sys::open_socket(AF_INET, SOCK_STREAM);
  if (fd == sys::kNone)
    throw std::runtime_error("couldn't open a socket: " + sys::error_text(sys::last_error()));
  sys::set_nonblocking(fd, true);
#if defined(_WIN32)
  // On Windows SO_REUSEADDR would let another program bind the same port and take our
  // connections; this option refuses that instead (a restart binds at once all the same).
  sys::set_int_option(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
#else
  sys::set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1);
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    sys::close_socket(fd);
    throw std::runtime_error("not an IPv4 address: " + address);
  }
  if (::bind(sys::native(fd), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(sys::native(fd), 256) != 0) {
    const std::string why = sys::error_text(sys::last_error());
    sys::close_socket(fd);
    throw std::runtime_error("couldn't bind " + address + ":" + std::to_string(port) + " (" + why +
                             " - is another program using the port?)");
  }
  sys::AddrLen len = sizeof addr;
  ::getsockname(sys::native(fd), reinterpret_cast<sockaddr*>(&addr), &len);
  std::lock_guard<std::mutex> lock(impl_->life_mu);
  if (impl_->listen_fd != sys::kNone) sys::close_socket(impl_->listen_fd);
  impl_->listen_fd = fd;
  return ntohs(addr.sin_port);
}

void Server::start() {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.life_mu);
  if (s.stopped || s.daemon) return;
  if (s.listen_fd == sys::kNone) throw std::runtime_error("the HTTP server is not bound to a port");
  s.pool = std::make_unique<WorkerPool>("tulvex-http-w", s.limits.workers);
  s.rebuild_pool = std::make_unique<WorkerPool>("tulvex-http-slow", s.limits.rebuild_workers);
  s.network_pool = std::make_unique<WorkerPool>("tulvex-http-net", s.limits.network_workers);
  s.daemon = MHD_start_daemon(
      MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr,
      &Impl::on_request, &s,                                                         //
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(s.listen_fd),                //
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(s.limits.max_connections),  //
      MHD_OPTION_PER_IP_CONNECTION_LIMIT,
      static_cast<unsigned>(s.limits.max_connections_per_address),  //
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(s.limits.connection_memory_bytes),
      // A backstop for clients that stop reading an answer; the reaper handles the rest.
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(60),  //
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::on_completed, &s,      //
      MHD_OPTION_NOTIFY_CONNECTION, &Impl::on_connection, &s,    //
      MHD_OPTION_END);
  if (!s.daemon) {
    s.pool->stop();
    s.rebuild_pool->stop();
    s.network_pool->stop();
    throw std::runtime_error("couldn't start the HTTP server");
  }
  s.listen_fd = sys::kNone;  // the daemon owns and closes it now
  s.reaper = std::thread([&s] { s.reap_loop(); });
}

void Server::stop() {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.life_mu);
  if (s.stopped) return;
  s.stopped = true;
  if (s.daemon) {
    // Handlers that are running finish and resume their connections; anything new is
    // answered "shutting down". Only then may the event loop be stopped: it must not hold a
    // suspended connection.
    s.pool->stop();
    s.rebuild_pool->stop();
    s.network_pool->stop();
    s.reaper_stop.set();
    if (s.reaper.joinable()) s.reaper.join();
    MHD_stop_daemon(s.daemon);
    s.daemon = nullptr;
  }
  if (s.listen_fd != sys::kNone) {
    sys::close_socket(s.listen_fd);
    s.listen_fd = sys::kNone;
  }
}

}  // namespace tulvex::platform::http
