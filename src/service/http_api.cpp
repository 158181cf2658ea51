#include "service/http_api.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/net.h"
#include "service/boot.h"
#include "service/brain.h"
#include "service/config.h"
#include "service/server.h"

namespace tulvex::service {
namespace {

const char* const kNoLibrary =
    "tulvex hasn't found a DJ library yet -- open /status and browse for one";

void send(httplib::Response& res, int status, const std::string& body, const char* type) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body, type);
}

// JSON with every character beyond ASCII escaped.
void send_json(httplib::Response& res, const nlohmann::ordered_json& value, int status = 200) {
  send(res, status, value.dump(-1, ' ', true), "application/json");
}

nlohmann::ordered_json library_paths() {
  const nlohmann::json paths = config::load_config().value("library_paths", nlohmann::json());
  return paths.is_object() ? nlohmann::ordered_json::parse(paths.dump())
                           : nlohmann::ordered_json::object();
}

}  // namespace

std::string phone_url() {
  return "http://" + platform::lan_ip() + ":" + std::to_string(config::settings().port);
}

std::string overlay_url() {
  const auto& s = config::settings();
  if (s.device == "computer") return "http://localhost:" + std::to_string(s.port) + "/overlay";
  return "http://" + platform::lan_ip() + ":" + std::to_string(s.port) + "/overlay";
}

std::string signin_url() {
  std::string base = config::settings().host_url;
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  return base + "/login.php";
}

struct HttpApi::Impl {
  explicit Impl(Service& s) : service(s) {}

  void get(const httplib::Request& req, httplib::Response& res) {
    const std::shared_ptr<Brain> brain = service.brain();
    if (req.path == "/api/status") {
      send_json(res, brain ? status(*brain) : no_library_status());
      return;
    }
    if (!brain) {
      send(res, 503, kNoLibrary, "text/plain");
      return;
    }
    send(res, 404, "not found", "text/plain");
  }

  void post(const httplib::Request&, httplib::Response& res) {
    if (!service.brain()) {
      send(res, 503, kNoLibrary, "text/plain");
      return;
    }
    send(res, 404, "not found", "text/plain");
  }

  nlohmann::ordered_json status(Brain& brain) {
    nlohmann::ordered_json j = brain.status_summary();
    j["phone_url"] = phone_url();
    j["overlay_url"] = overlay_url();
    j["device"] = config::settings().device;
    j["signin_url"] = signin_url();
    j["available_kinds"] = brain.available_kinds();
    j["library_paths"] = library_paths();
    return j;
  }

  nlohmann::ordered_json no_library_status() {
    const auto boot = service.boot_state();
    return {{"no_library", true},
            {"boot_error", boot.error.value_or("")},
            {"boot_failed_kind", boot.failed_kind ? nlohmann::ordered_json(*boot.failed_kind)
                                                  : nlohmann::ordered_json(nullptr)},
            {"library_kind", nullptr},
            {"available_kinds", boot::available_kinds_for_status()},
            {"library_paths", library_paths()},
            {"phone_url", phone_url()},
            {"overlay_url", overlay_url()},
            {"device", config::settings().device},
            {"signin_url", signin_url()},
            {"version", program_version()}};
  }

  Service& service;
  httplib::Server server;
  std::atomic<bool> shut{false};
  std::atomic<bool> in_run{false};
};

HttpApi::HttpApi(Service& service) : impl_(std::make_unique<Impl>(service)) {
  auto& server = impl_->server;
  Impl* impl = impl_.get();
  // A request that fails answers 500 with the error; the service goes on.
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string message = "internal error";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          message = e.what();
        } catch (...) {
        }
        send_json(res, {{"ok", false}, {"error", message}}, 500);
      });
  server.Get(".*",
             [impl](const httplib::Request& req, httplib::Response& res) { impl->get(req, res); });
  server.Post(
      ".*", [impl](const httplib::Request& req, httplib::Response& res) { impl->post(req, res); });
}

HttpApi::~HttpApi() {
  shutdown();
}

int HttpApi::bind(const std::string& address, int port) {
  auto& server = impl_->server;
  if (port == 0) {
    const int bound = server.bind_to_any_port(address.c_str());
    if (bound < 0) throw std::runtime_error("couldn't bind " + address + " to any port");
    return bound;
  }
  if (!server.bind_to_port(address.c_str(), port))
    throw std::runtime_error("couldn't bind " + address + ":" + std::to_string(port) +
                             " (is another program using the port?)");
  return port;
}

void HttpApi::run() {
  impl_->in_run.store(true);
  if (!impl_->shut.load()) impl_->server.listen_after_bind();
  impl_->in_run.store(false);
}

void HttpApi::shutdown() {
  impl_->shut.store(true);
  // A run() that has begun but not yet started listening would miss the stop.
  while (impl_->in_run.load() && !impl_->server.is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->server.stop();
}

}  // namespace tulvex::service
