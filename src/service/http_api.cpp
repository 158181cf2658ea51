#include "service/http_api.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <thread>

#include "platform/net.h"
#include "platform/numtext.h"
#include "platform/qr.h"
#include "platform/unicode.h"
#include "service/boot.h"
#include "service/brain.h"
#include "service/config.h"
#include "service/http_guard.h"
#include "service/server.h"

namespace tulvex::service {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

const char* const kNoLibrary =
    "tulvex hasn't found a DJ library yet -- open /status and browse for one";
const char* const kHtml = "text/html; charset=utf-8";
const char* const kText = "text/plain; charset=utf-8";

void send(httplib::Response& res, int status, const std::string& body, const char* type) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body, type);
}

// JSON with every character beyond ASCII escaped.
void send_json(httplib::Response& res, const ojson& value, int status = 200) {
  send(res, status, value.dump(-1, ' ', true), "application/json");
}

ojson library_paths() {
  const nlohmann::json paths = config::load_config().value("library_paths", nlohmann::json());
  return paths.is_object() ? ojson::parse(paths.dump()) : ojson::object();
}

bool is_kind(const std::string& kind) {
  const auto& kinds = config::LIBRARY_KINDS;
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// A body field as text: strings as they are, other values as JSON text, absent as empty.
std::string text_of(const ojson& body, const char* key) {
  if (!body.contains(key) || body[key].is_null()) return {};
  return body[key].is_string() ? body[key].get<std::string>() : body[key].dump();
}

bool truthy(const ojson& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get<std::string>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

fs::path program_folder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

// The page files: the setting, else "ui" beside the program, else the installed share folder.
fs::path pages_folder() {
  if (!config::settings().ui_dir.empty()) return config::settings().ui_dir;
  const fs::path beside = program_folder() / "ui";
  std::error_code ec;
  if (fs::is_directory(beside, ec)) return beside;
  const fs::path shared = program_folder() / ".." / "share" / "tulvex" / "ui";
  if (fs::is_directory(shared, ec)) return shared;
  return beside;
}

std::map<std::string, std::string> read_pages() {
  const fs::path folder = pages_folder();
  std::map<std::string, std::string> pages;
  for (const char* name :
       {"phone.html", "status.html", "overlay.html", "deck.html", "tempo.html"}) {
    std::ifstream in(folder / name, std::ios::binary);
    if (!in)
      throw std::runtime_error("the page file " + (folder / name).string() +
                               " is missing - the program's files are incomplete");
    pages[name] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return pages;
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
  explicit Impl(Service& s) : service(s), pages(read_pages()), host_name(platform::host_name()) {}

  // --- GET ---

  void get(const httplib::Request& req, httplib::Response& res) {
    if (!http_guard::host_ok(req.get_header_value("Host"), host_name)) {
      send(res, 403, "forbidden", "text/plain");
      return;
    }
    const std::shared_ptr<Brain> brain = service.brain();  // read once per request
    const std::string& path = req.path;
    if (path == "/status") return send(res, 200, pages.at("status.html"), kHtml);
    if (path == "/api/qr.svg") return qr(res);
    if (path == "/api/status") return send_json(res, brain ? status(*brain) : no_library_status());
    if (!brain) return send(res, 503, kNoLibrary, "text/plain");
    Brain& b = *brain;
    if (path == "/") return send(res, 200, pages.at("phone.html"), kHtml);
    if (path == "/overlay") {
      const char* anim = config::settings().device == "tablet" ? "fade" : "slide";
      return send(res, 200,
                  platform::replace_all(pages.at("overlay.html"), "__TULVEX_ANIM__", anim), kHtml);
    }
    if (path == "/overlay/deck") return send(res, 200, pages.at("deck.html"), kHtml);
    if (path == "/overlay/tempo") return send(res, 200, pages.at("tempo.html"), kHtml);
    if (path == "/api/state") return send_json(res, b.snapshot());
    if (path == "/api/decks") return send_json(res, b.deck_state());
    if (path == "/api/crates") return send_json(res, {{"ok", true}, {"crates", b.crate_list()}});
    if (path == "/api/tempo") {
      const ojson link = b.link_state();
      return send_json(res, link.is_null() ? ojson{{"bpm", nullptr}, {"peers", 0}} : link);
    }
    if (path == "/tempo.txt") {
      const ojson link = b.link_state();
      const bool known = link.is_object() && link["bpm"].is_number();
      return send(res, 200, known ? platform::format_fixed(link["bpm"].get<double>(), 1) : "",
                  kText);
    }
    if (path == "/api/nowplaying") {
      const auto air = b.on_air();
      ojson j = {{"playing", air.has_value()}};
      if (air) j.update(*air);
      return send_json(res, j);
    }
    if (path == "/nowplaying.txt") {
      const auto air = b.on_air();
      return send(
          res, 200,
          air ? (*air)["artist"].get<std::string>() + " - " + (*air)["title"].get<std::string>()
              : "",
          kText);
    }
    if (path == "/api/search")
      return send_json(res, b.search(req.has_param("q") ? req.get_param_value("q") : ""));
    send(res, 404, "not found", "text/plain");
  }

  void qr(httplib::Response& res) {
    if (const auto svg = platform::qr_svg(phone_url()))
      return send(res, 200, *svg, "image/svg+xml");
    send(res, 404, "", "image/svg+xml");
  }

  ojson status(Brain& brain) {
    ojson j = brain.status_summary();
    j["phone_url"] = phone_url();
    j["overlay_url"] = overlay_url();
    j["device"] = config::settings().device;
    j["signin_url"] = signin_url();
    j["available_kinds"] = brain.available_kinds();
    j["library_paths"] = library_paths();
    // What went wrong lately (a library not found, a failed lookup), for the status page.
    j["recent_log"] = brain.recent_log();
    return j;
  }

  ojson no_library_status() {
    const auto boot = service.boot_state();
    return {{"no_library", true},
            {"boot_error", boot.error.value_or("")},
            {"boot_failed_kind", boot.failed_kind ? ojson(*boot.failed_kind) : ojson(nullptr)},
            {"library_kind", nullptr},
            {"available_kinds", boot::available_kinds_for_status()},
            {"library_paths", library_paths()},
            {"phone_url", phone_url()},
            {"overlay_url", overlay_url()},
            {"device", config::settings().device},
            {"signin_url", signin_url()},
            {"version", program_version()}};
  }

  // --- POST ---

  void post(const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    if (!http_guard::host_ok(host, host_name) ||
        !http_guard::origin_ok(req.get_header_value("Origin"), host)) {
      send(res, 403, "forbidden", "text/plain");
      return;
    }
    const std::string& path = req.path;
    if (http_guard::loopback_only(path) && !http_guard::from_this_computer(req.remote_addr)) {
      send_json(
          res,
          {{"ok", false},
           {"error", "Only from the " + config::settings().device + " Tulvex is running on."}},
          403);
      return;
    }
    ojson body = ojson::object();
    if (!req.body.empty()) {
      body = ojson::parse(req.body, nullptr, false);
      if (body.is_discarded() || !body.is_object()) {
        send_json(res, {{"ok", false}, {"error", "bad request"}}, 400);
        return;
      }
    }
    const std::shared_ptr<Brain> brain = service.brain();
    if (path == "/api/library_kind") return send_json(res, library_kind(brain, body));
    if (path == "/api/library_path") return send_json(res, library_path(brain, body));
    if (!brain) return send(res, 503, kNoLibrary, "text/plain");
    Brain& b = *brain;
    if (path == "/api/pick") {
      if (const auto id = b.local_id(body.value("id", ojson()))) b.set_current(*id, "manual");
      return send_json(res, b.snapshot());
    }
    if (path == "/api/rate") {
      if (const auto id = b.local_id(body.value("id", ojson())))
        b.rate(*id, text_of(body, "verdict"));
      return send_json(res, b.snapshot());
    }
    if (path == "/api/controls") {
      std::optional<ojson> lean;
      std::optional<bool> lift;
      std::optional<std::string> crate;
      if (body.contains("lean") && !body["lean"].is_null()) lean = body["lean"];
      if (body.contains("lift") && !body["lift"].is_null()) lift = truthy(body["lift"]);
      if (body.contains("crate") && !body["crate"].is_null()) crate = text_of(body, "crate");
      b.set_controls(lean, lift, crate);
      return send_json(res, b.snapshot());
    }
    if (path == "/api/reset") {
      b.reset();
      return send_json(res, b.snapshot());
    }
    if (path == "/api/quit")  // the headless service has no quit hook: Ctrl-C ends it
      return send_json(res, {{"ok", false}, {"error", "quit from the menu bar or tray"}});
    if (path == "/api/reload_library") {
      try {
        const auto fresh = service.reload_library();
        return send_json(res, {{"ok", true}, {"tracks", fresh->library().all_tracks().size()}});
      } catch (const std::exception& e) {
        return send_json(res,
                         {{"ok", false}, {"error", std::string("reload failed: ") + e.what()}});
      }
    }
    if (path == "/api/delete_session") return send_json(res, b.delete_session());
    if (path == "/api/crate_trust") return crate_trust(b, body, res);
    send(res, 404, "not found", "text/plain");
  }

  ojson switch_to(const std::string& kind) {
    try {
      service.switch_library(kind, std::nullopt);
      return {{"ok", true}, {"kind", kind}, {"switched", true}};
    } catch (const std::exception& e) {
      return {{"ok", false}, {"error", std::string("switch failed: ") + e.what()}};
    }
  }

  ojson library_kind(const std::shared_ptr<Brain>& brain, const ojson& body) {
    const std::string kind = text_of(body, "kind");
    const auto available =
        brain ? brain->available_kinds() : boot::detect_available_kinds(std::nullopt);
    if (!is_kind(kind)) return {{"ok", false}, {"error", "unknown library kind"}};
    if (std::find(available.begin(), available.end(), kind) == available.end())
      return {{"ok", false}, {"error", "no " + kind + " library found on this machine"}};
    // Saved first, so the choice holds at the next start even if the switch fails.
    config::update_config("library_kind", kind);
    if (brain && brain->library_kind() == kind)
      return {{"ok", true}, {"kind", kind}, {"switched", false}};
    return switch_to(kind);
  }

  ojson library_path(const std::shared_ptr<Brain>& brain, const ojson& body) {
    const std::string kind = text_of(body, "kind");
    if (!is_kind(kind)) return {{"ok", false}, {"error", "unknown library kind"}};
    const std::string path = platform::unicode::strip(text_of(body, "path"));
    if (!path.empty()) {
      std::error_code ec;
      const bool folders_ok = kind == "virtualdj" || kind == "engine";
      const bool ok = fs::is_regular_file(path, ec) || (folders_ok && fs::is_directory(path, ec));
      if (!ok)
        return {{"ok", false},
                {"error", fs::exists(path, ec) ? "pick the library file itself, not a folder"
                                               : "that path doesn't exist"}};
    }
    nlohmann::json paths = config::load_config().value("library_paths", nlohmann::json());
    if (!paths.is_object()) paths = nlohmann::json::object();
    if (path.empty())
      paths.erase(kind);
    else
      paths[kind] = path;
    config::update_config("library_paths", paths);
    if (brain && brain->library_kind() != kind)
      return {{"ok", true}, {"kind", kind}, {"switched", false}};
    return switch_to(kind);
  }

  void crate_trust(Brain& b, const ojson& body, httplib::Response& res) {
    ojson choices = body.value("choices", ojson());
    if (choices.is_null()) choices = ojson::object();
    bool valid = choices.is_object() && choices.size() <= 5000;
    if (valid)
      for (const auto& [name, value] : choices.items())
        if (!value.is_boolean() && !value.is_null()) valid = false;
    if (!valid) return send_json(res, {{"ok", false}, {"error", "bad request"}}, 400);
    config::set_crate_choices(b.library_kind(), nlohmann::json::parse(choices.dump()),
                              truthy(body.value("reset", ojson(false))));
    try {
      const auto fresh = service.reload_library();
      send_json(res, {{"ok", true}, {"crates", fresh->crate_list()}});
    } catch (const std::exception& e) {
      send_json(
          res, {{"ok", false}, {"error", std::string("saved, but reloading failed: ") + e.what()}});
    }
  }

  Service& service;
  const std::map<std::string, std::string> pages;  // read once, before serving
  const std::string host_name;
  httplib::Server server;
  std::atomic<bool> shut{false};
  std::atomic<bool> in_run{false};
};

HttpApi::HttpApi(Service& service) : impl_(std::make_unique<Impl>(service)) {
  auto& server = impl_->server;
  Impl* impl = impl_.get();
  // Phones keep their connection open between polls, each holding a thread while it waits.
  server.set_keep_alive_max_count(1000);
  // Small answers go out at once instead of waiting for the client's acknowledgement.
  server.set_tcp_nodelay(true);
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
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
  const auto unsupported = [](const httplib::Request&, httplib::Response& res) {
    send(res, 501, "unsupported method", "text/plain");
  };
  server.Put(".*", unsupported);
  server.Patch(".*", unsupported);
  server.Delete(".*", unsupported);
  server.Options(".*", unsupported);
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
