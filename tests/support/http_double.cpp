#include "support/http_double.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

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
  const auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

HttpDouble::HttpDouble() : HttpDouble("", "") {}

HttpDouble::HttpDouble(std::string cert_file, std::string key_file)
    : cert_file_(std::move(cert_file)), key_file_(std::move(key_file)) {
  make_server();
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

HttpDouble::~HttpDouble() {
  stop();
}

void HttpDouble::make_server() {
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
  handlers_[path] = std::move(handler);
}

void HttpDouble::fallback(Handler handler) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(handler);
}

void HttpDouble::answer_all(Reply reply) {
  std::lock_guard lock(mu_);
  handlers_.clear();
  fallback_ = [reply](const Received&) { return reply; };
}

std::vector<Received> HttpDouble::received() const {
  std::lock_guard lock(mu_);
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
  return received(path).size();
}

void HttpDouble::clear_received() {
  std::lock_guard lock(mu_);
  received_.clear();
}

Reply HttpDouble::reply_for(const Received& r) {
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
      cv_.wait_for(lock, std::chrono::duration<double>(reply.delay_s),
                   [this] { return stopping_; });
    }
    res.status = reply.status;
    if (reply.cut) {
      res.set_content_provider(reply.body.size() + 100, "application/json",
                               [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    res.set_content(reply.body, "application/json");
  };
  server_->Get(".*", handle);
  server_->Post(".*", handle);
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
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

void HttpDouble::start() {
  if (thread_.joinable()) return;
  make_server();
  if (!server_->bind_to_port("127.0.0.1", port_))
    throw std::runtime_error("test double: cannot listen again on its port");
  serve();
}

}  // namespace tulvex::testing
