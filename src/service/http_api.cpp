/*
 * Serves the program's pages and JSON API through the platform HTTP server. HttpApi's constructor
 * builds Impl, which reads the page files once, and gives the server three callbacks: screen
 * checks the host, method, origin and loopback rules before any body is read; lane picks a worker
 * pool; answer dispatches to get or post and turns exceptions into a 500 JSON answer. Each request
 * reads the current Brain from the Service once. Without one, only the status, library choice,
 * quit and login-item routes answer, and the rest get 503. Library switches, reloads and crate
 * choices go through the Service.
 */
#include "service/http_api.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <thread>

#include "files/plan_writer.h"
#include "platform/http_server.h"
#include "platform/json_guard.h"
#include "platform/log.h"
#include "platform/machine.h"
#include "platform/net.h"
#include "platform/numtext.h"
#include "platform/qr.h"
#include "platform/text_path.h"
#include "platform/threads.h"
#include "platform/unicode.h"
#include "service/boot.h"
#include "service/brain.h"
#include "service/config.h"
#include "service/diagnostics.h"
#include "service/http_guard.h"
#include "service/server.h"

namespace tulvex::service {

namespace {
// Guards the hook slot below; the slot is a function-local static, so it exists before its first
// use from any thread.
std::mutex open_url_mu;
OpenUrlHook& open_url_slot() {
  static OpenUrlHook hook;
  return hook;
}
}  // namespace

void set_open_url_hook(OpenUrlHook hook) {
  std::lock_guard lock(open_url_mu);
  open_url_slot() = std::move(hook);
}

// Returns a copy, so the caller can run the hook without holding open_url_mu.
OpenUrlHook open_url_hook() {
  std::lock_guard lock(open_url_mu);
  return open_url_slot();
}
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

const char* const kNoLibrary =
    "tulvex hasn't found a DJ library yet -- open /status and browse for one";
const char* const kHtml = "text/html; charset=utf-8";
const char* const kText = "text/plain; charset=utf-8";

namespace http = platform::http;
using http::Response;

Response send(int status, std::string body, const char* type) {
  return Response{.status = status, .body = std::move(body), .content_type = type};
}

// JSON with every character beyond ASCII escaped. Text that is not UTF-8 never reaches here
// from a library (the readers repair it), but a bad byte must not cost the DJ an answer.
Response send_json(const ojson& value, int status = 200) {
  // Compact output with ensure_ascii on, so every character beyond ASCII is escaped; invalid UTF-8
  // is replaced rather than thrown.
  return send(status, value.dump(-1, ' ', true, ojson::error_handler_t::replace),
              "application/json");
}

// A request body nested deeper than this is refused before anything parses or copies it.
constexpr int kMaxJsonDepth = 64;

// The saved library_paths are converted to ordered JSON through text. An absent, null or
// non-object value becomes an empty object.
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
  // For example {"id": 5} gives "5", {"id": "a"} gives "a", and a null or missing key gives "".
  if (!body.contains(key) || body[key].is_null()) return {};
  return body[key].is_string() ? body[key].get<std::string>() : body[key].dump();
}

// Loose truth: the string "0" is true (it is not empty), while 0, "", [], {} and null are false.
bool truthy(const ojson& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get<std::string>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

// Falls back to the current directory when the executable's path can't be found.
fs::path program_folder() {
  const fs::path exe = platform::executable_path();
  return exe.empty() ? fs::current_path() : exe.parent_path();
}

// The page files: the setting, else "ui" beside the program, else the installed share folder.
fs::path pages_folder() {
  // When neither folder exists, the "ui" folder beside the program is returned, so read_pages'
  // error names that folder.
  if (!config::settings().ui_dir.empty()) return config::settings().ui_dir;
  const fs::path beside = program_folder() / "ui";
  std::error_code ec;
  if (fs::is_directory(beside, ec)) return beside;
  const fs::path shared = program_folder() / ".." / "share" / "tulvex" / "ui";
  if (fs::is_directory(shared, ec)) return shared;
  return beside;
}

// Throws if any of the five files can't be opened. It runs from Impl's constructor, so HttpApi
// can't be built with pages missing.
std::map<std::string, std::string> read_pages() {
  const fs::path folder = pages_folder();
  std::map<std::string, std::string> pages;
  for (const char* name :
       {"phone.html", "status.html", "overlay.html", "deck.html", "tempo.html"}) {
    std::ifstream in(folder / name, std::ios::binary);
    if (!in)
      throw std::runtime_error("the page file " + platform::path_text(folder / name) +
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
  // A "computer" device points the overlay at localhost; any other device uses the LAN address, so
  // streaming software elsewhere can load it.
  if (s.device == "computer") return "http://localhost:" + std::to_string(s.port) + "/overlay";
  return "http://" + platform::lan_ip() + ":" + std::to_string(s.port) + "/overlay";
}

std::string signin_url() {
  std::string base = config::settings().host_url;
  // Every trailing slash is removed first, so a host_url ending in "//" still gives exactly one
  // slash before login.php.
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  return base + "/login.php";
}

struct HttpApi::Impl {
  explicit Impl(Service& s) : service(s), pages(read_pages()), host_name(platform::host_name()) {}

  // --- checks on the event thread, before any body is read ---

  std::optional<Response> screen(const http::Request& req) const {
    const std::string host = req.header("Host");
    // Every method goes through the host check first. GET stops after it; methods other than POST
    // get 501. POST also needs a matching Origin, and loopback-only paths need a peer on this
    // computer.
    if (!http_guard::host_ok(host, host_name)) return send(403, "forbidden", "text/plain");
    if (req.method == "GET") return std::nullopt;
    if (req.method != "POST") return send(501, "unsupported method", "text/plain");
    if (!http_guard::origin_ok(req.header("Origin"), host))
      return send(403, "forbidden", "text/plain");
    if (http_guard::loopback_only(req.path) && !http_guard::from_this_computer(req.peer))
      return send_json(
          {{"ok", false},
           {"error", "Only from the " + config::settings().device + " Tulvex is running on."}},
          403);
    return std::nullopt;
  }

  // Routes that wait on the host service get workers of their own: a silent host must not
  // hold a worker that a page's poll needs. Library switches and reloads rebuild everything;
  // they get workers of their own too.
  static http::Lane lane(const http::Request& req) {
    // The network lane is checked first, so a route that waits on the host lands there even if
    // another rule would also match it.
    if (waits_on_host(req)) return http::Lane::network;
    if (req.method == "POST" && http_guard::loopback_only(req.path)) return http::Lane::rebuild;
    return http::Lane::everyday;
  }

  static bool waits_on_host(const http::Request& req) {
    // Among GET routes, only the plan list waits on the host.
    if (req.method == "GET") return req.path == "/api/plans";
    return req.path == "/api/plan/load" || req.path == "/api/plan/replan" ||
           req.path == "/api/plan/export" || req.path == "/api/support";
  }

  Response answer(const http::Request& req) {
    try {
      // Any exception from a route becomes a 500 JSON answer carrying its message; the server
      // keeps serving.
      return req.method == "POST" ? post(req) : get(req);
    } catch (const std::exception& e) {  // the request fails; the service goes on
      return send_json({{"ok", false}, {"error", e.what()}}, 500);
    }
  }

  // --- GET ---

  Response page(const char* name) const {
    // pages.at throws for a name that wasn't read, which answer turns into a 500.
    Response r = send(200, pages.at(name), kHtml);
    // Streaming software loads the overlays as sources of their own.
    r.frameable = std::string_view(name) != "phone.html" && std::string_view(name) != "status.html";
    return r;
  }

  Response get(const http::Request& req) {
    // One Brain serves the whole request, even if a library switch replaces the Service's Brain
    // meanwhile.
    const std::shared_ptr<Brain> brain = service.brain();  // read once per request
    const std::string& path = req.path;
    // The status page, the QR code and /api/status answer even without a library.
    if (path == "/status") return page("status.html");
    if (path == "/api/qr.svg") return qr();
    if (path == "/api/status") return send_json(brain ? status(*brain, req) : no_library_status());
    if (!brain) return send(503, kNoLibrary, "text/plain");
    Brain& b = *brain;
    if (path == "/") return page("phone.html");
    if (path == "/overlay") {
      const char* anim = config::settings().device == "tablet" ? "fade" : "slide";
      Response r = page("overlay.html");
      // The page's placeholder becomes "fade" on a tablet device and "slide" otherwise.
      r.body = platform::replace_all(r.body, "__TULVEX_ANIM__", anim);
      return r;
    }
    if (path == "/overlay/deck") return page("deck.html");
    if (path == "/overlay/tempo") return page("tempo.html");
    if (path == "/api/state") return send_json(b.snapshot());
    if (path == "/api/decks") return send_json(b.deck_state());
    if (path == "/api/crates") return send_json({{"ok", true}, {"crates", b.crate_list()}});
    if (path == "/api/tempo") {
      const ojson link = b.link_state();
      return send_json(link.is_null() ? ojson{{"bpm", nullptr}, {"peers", 0}} : link);
    }
    if (path == "/tempo.txt") {
      const ojson link = b.link_state();
      const bool known = link.is_object() && link["bpm"].is_number();
      // The body is empty unless the listener reports a numeric bpm.
      return send(200, known ? platform::format_fixed(link["bpm"].get<double>(), 1) : "", kText);
    }
    if (path == "/api/nowplaying") {
      const auto air = b.on_air();
      ojson j = {{"playing", air.has_value()}};
      // The on-air fields are merged into the object beside "playing".
      if (air) j.update(*air);
      return send_json(j);
    }
    if (path == "/nowplaying.txt") {
      const auto air = b.on_air();
      return send(
          200,
          air ? (*air)["artist"].get<std::string>() + " - " + (*air)["title"].get<std::string>()
              : "",
          kText);
    }
    if (path == "/api/search") return send_json(b.search(req.param("q").value_or("")));
    if (path == "/api/plans") {
      auto [plans, error] = b.plan_list();
      // ok is true only when plan_list returned an empty error.
      return send_json({{"ok", error.empty()}, {"plans", std::move(plans)}, {"error", error}});
    }
    return send(404, "not found", "text/plain");
  }

  Response qr() {
    // A 404 with an empty body when no SVG could be made for the phone address.
    if (const auto svg = platform::qr_svg(phone_url())) return send(200, *svg, "image/svg+xml");
    return send(404, "", "image/svg+xml");
  }

  ojson status(Brain& brain, const http::Request& req) {
    ojson j = brain.status_summary();
    add_shell_status(j);
    j["phone_url"] = phone_url();
    j["overlay_url"] = overlay_url();
    j["device"] = config::settings().device;
    j["signin_url"] = signin_url();
    j["available_kinds"] = brain.available_kinds();
    j["library_paths"] = library_paths();
    // What went wrong lately (a library not found, a failed lookup) names folders and errors:
    // for the status page on this computer only.
    if (http_guard::from_this_computer(req.peer)) j["recent_log"] = brain.recent_log();
    return j;
  }

  // The program's own entries of the status: the quit label when quitting from the page
  // works, and start at login.
  void add_shell_status(ojson& j) {
    const ShellHooks hooks = service.shell_hooks();
    j["quit"] = hooks.quit ? config::settings().quit_label : std::string();
    bool supported = false;
    bool enabled = false;
    try {
      // The login-item hooks are optional and may throw; either case reports the feature as
      // unsupported and disabled.
      supported = hooks.login_item_supported && hooks.login_item_supported();
      enabled = supported && hooks.login_item_enabled && hooks.login_item_enabled();
    } catch (...) {
      supported = enabled = false;
    }
    j["login_item"] = {{"supported", supported}, {"enabled", enabled}};
  }

  // Answers first; the hook runs on a thread of its own, since quitting stops this server.
  Response quit() {
    const ShellHooks hooks = service.shell_hooks();
    // The headless service has no quit hook: Ctrl-C ends it.
    if (!hooks.quit) return send_json({{"ok", false}, {"error", "quit from the menu bar or tray"}});
    // The hook is copied into a detached thread, so this answer is sent before quitting stops the
    // server. A failure is only printed.
    std::thread([hook = hooks.quit] {
      platform::name_this_thread("quit");
      try {
        hook();
      } catch (const std::exception& e) {
        platform::print_line(std::string("  (quit failed: ") + e.what() + ")");
      }
    }).detach();
    return send_json({{"ok", true}});
  }

  ojson login_item(const ojson& body) {
    const ShellHooks hooks = service.shell_hooks();
    try {
      // Throwing here lets the missing-feature case share the catch below and its error answer.
      if (!hooks.set_login_item || !hooks.login_item_supported || !hooks.login_item_supported())
        throw std::runtime_error("Start at login needs macOS or Windows.");
      // A missing "enabled" field turns start at login off.
      hooks.set_login_item(body.contains("enabled") && truthy(body["enabled"]));
      return {{"ok", true},
              {"supported", true},
              {"enabled", hooks.login_item_enabled && hooks.login_item_enabled()}};
    } catch (const std::exception& e) {
      return {{"ok", false}, {"error", e.what()}};
    }
  }

  ojson no_library_status() {
    const auto boot = service.boot_state();
    ojson j = {{"no_library", true},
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
    add_shell_status(j);
    return j;
  }

  // --- POST ---

  Response post(const http::Request& req) {
    ojson body = ojson::object();
    // An empty body counts as an empty object. Nesting depth is checked on the raw text before
    // parsing, and parsing runs without exceptions, so malformed text, or JSON that isn't an
    // object, gets a 400.
    if (!req.body.empty()) {
      if (!platform::nesting_within(req.body, kMaxJsonDepth))
        return send_json({{"ok", false}, {"error", "bad request"}}, 400);
      body = ojson::parse(req.body, nullptr, false);
      if (body.is_discarded() || !body.is_object())
        return send_json({{"ok", false}, {"error", "bad request"}}, 400);
    }
    const std::string& path = req.path;
    const std::shared_ptr<Brain> brain = service.brain();
    // These four routes answer without a library.
    if (path == "/api/library_kind") return send_json(library_kind(brain, body));
    if (path == "/api/library_path") return send_json(library_path(brain, body));
    if (path == "/api/quit") return quit();
    if (path == "/api/login_item") return send_json(login_item(body));
    if (!brain) return send(503, kNoLibrary, "text/plain");
    Brain& b = *brain;
    if (path == "/api/pick") {
      // An unknown or missing id changes nothing, but the snapshot is still returned.
      if (const auto id = b.local_id(body.value("id", ojson())))
        b.set_current(*id, "manual", {}, HostWait::background);
      return send_json(b.snapshot());
    }
    if (path == "/api/rate") {
      if (const auto id = b.local_id(body.value("id", ojson())))
        b.rate(*id, text_of(body, "verdict"));
      return send_json(b.snapshot());
    }
    if (path == "/api/controls") {
      std::optional<ojson> lean;
      std::optional<bool> lift;
      std::optional<std::string> crate;
      // Each control is optional: an absent or null field is passed on as empty.
      if (body.contains("lean") && !body["lean"].is_null()) lean = body["lean"];
      if (body.contains("lift") && !body["lift"].is_null()) lift = truthy(body["lift"]);
      if (body.contains("crate") && !body["crate"].is_null()) crate = text_of(body, "crate");
      b.set_controls(lean, lift, crate);
      return send_json(b.snapshot());
    }
    if (path == "/api/reset") {
      b.reset();
      return send_json(b.snapshot());
    }
    if (path == "/api/reload_library") {
      try {
        const auto fresh = service.reload_library();
        return send_json({{"ok", true}, {"tracks", fresh->library().all_tracks().size()}});
      } catch (const std::exception& e) {
        return send_json({{"ok", false}, {"error", std::string("reload failed: ") + e.what()}});
      }
    }
    if (path == "/api/delete_session") return send_json(b.delete_session());
    if (path == "/api/request") return request_action(b, body);
    if (path == "/api/requests_open") {
      // A missing "open" field means open.
      b.set_requests_open_here(truthy(body.value("open", ojson(true))));
      return send_json(b.snapshot());
    }
    if (path == "/api/plan/load") {
      // plan_error is whatever load_plan returned, added beside the snapshot's fields.
      const std::string error = b.load_plan(body.value("id", ojson()));
      ojson j = b.snapshot();
      j["plan_error"] = error;
      return send_json(j);
    }
    if (path == "/api/plan/clear") {
      b.clear_plan();
      return send_json(b.snapshot());
    }
    if (path == "/api/plan/replan") {
      const std::string error = b.replan();
      ojson j = b.snapshot();
      j["plan_error"] = error;
      return send_json(j);
    }
    if (path == "/api/plan/export") {
      ojson j = b.export_plan(body.value("id", ojson()));
      // Revealing works on macOS, Windows and Linux desktops (xdg-open on the folder).
      j["can_reveal"] = config::settings().device == "computer";
      return send_json(j);
    }
    if (path == "/api/plan/reveal") return send_json({{"ok", reveal(text_of(body, "path"))}});
    if (path == "/api/support") return send_json(b.send_support(text_of(body, "note")));
    if (path == "/api/open_url") return send_json({{"ok", open_url(text_of(body, "url"))}});
    if (path == "/api/crate_trust") return crate_trust(b, body);
    if (path == "/api/diagnostics") {
      try {
        return send_json({{"ok", true}, {"path", platform::path_text(write_diagnostics(b))}});
      } catch (const std::exception& e) {
        return send_json({{"ok", false}, {"error", e.what()}});
      }
    }
    return send(404, "not found", "text/plain");
  }

  Response request_action(Brain& b, const ojson& body) {
    int64_t id = 0;
    // A missing or null id means 0. An integer that fits int64, or a string parse_int accepts, is
    // used: "42" gives 42. An unsigned value above INT64_MAX, a fraction like 1.5, or any other
    // type gets a 400.
    if (body.contains("id") && !body["id"].is_null()) {
      const ojson& raw = body["id"];
      std::optional<int64_t> n;
      if (raw.is_number_integer() && !(raw.is_number_unsigned() && raw.get<uint64_t>() > INT64_MAX))
        n = raw.get<int64_t>();
      else if (raw.is_string())
        n = platform::parse_int(raw.get<std::string>());
      if (!n) return send_json({{"ok", false}, {"error", "bad request"}}, 400);
      id = *n;
    }
    // Without an action the request is dismissed; only "play" marks it played, and that happens
    // even when track_id matches no track.
    const std::string action = body.contains("action") ? text_of(body, "action") : "dismiss";
    if (action == "play") {
      if (const auto local = b.by_track_id(text_of(body, "track_id")))
        b.set_current(*local, "manual", {}, HostWait::background);
      b.clear_request(id, "played");
    } else {
      b.clear_request(id, "dismissed");
    }
    return send_json(b.snapshot());
  }

  // Only a playlist this program exported, on the computer it runs on.
  static bool reveal(const std::string& path) {
    // The ending is compared case-insensitively, so ".M3U8" passes; a path shorter than five
    // characters can't end with ".m3u8". The path must also contain the export folder's name and
    // be an existing regular file.
    if (config::settings().device != "computer" || path.size() < 5) return false;
    std::string ending = path.substr(path.size() - 5);
    std::transform(ending.begin(), ending.end(), ending.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ending != ".m3u8" || path.find(files::FOLDER_NAME) == std::string::npos) return false;
    std::error_code ec;
    if (!fs::is_regular_file(platform::u8path(path), ec)) return false;
    return files::reveal(path);
  }

  // Only addresses of the host's own web site, opened by the desktop shell's hook.
  static bool open_url(const std::string& url) {
    const auto hook = open_url_hook();
    std::string base = config::settings().host_url;
    while (!base.empty() && base.back() == '/')
      base.pop_back();
    // The URL must start with the host base followed by "/", so another site sharing the base as a
    // prefix is refused. An empty host_url refuses every URL, and a CR or LF anywhere is refused
    // too.
    if (!hook || base.empty() || url.rfind(base + "/", 0) != 0) return false;
    if (url.find_first_of("\r\n") != std::string::npos) return false;
    hook(url);
    return true;
  }

  ojson switch_to(const std::string& kind, const std::optional<std::string>& path) {
    try {
      // The switch's errors are returned in the answer rather than thrown to answer.
      service.switch_library(kind, path);
      return {{"ok", true}, {"kind", kind}, {"switched", true}};
    } catch (const std::exception& e) {
      return {{"ok", false}, {"error", std::string("switch failed: ") + e.what()}};
    }
  }

  ojson library_kind(const std::shared_ptr<Brain>& brain, const ojson& body) {
    const std::string kind = text_of(body, "kind");
    // With no Brain, the kinds are detected afresh for this request.
    const auto available =
        brain ? brain->available_kinds() : boot::detect_available_kinds(std::nullopt);
    if (!is_kind(kind)) return {{"ok", false}, {"error", "unknown library kind"}};
    if (std::find(available.begin(), available.end(), kind) == available.end())
      return {{"ok", false}, {"error", "no " + kind + " library found on this machine"}};
    // Saved first, so the choice holds at the next start even if the switch fails.
    config::update_config("library_kind", kind);
    // The same kind already running is saved but not rebuilt.
    if (brain && brain->library_kind() == kind)
      return {{"ok", true}, {"kind", kind}, {"switched", false}};
    return switch_to(kind, std::nullopt);
  }

  ojson library_path(const std::shared_ptr<Brain>& brain, const ojson& body) {
    const std::string kind = text_of(body, "kind");
    if (!is_kind(kind)) return {{"ok", false}, {"error", "unknown library kind"}};
    // An empty path, after stripping, clears the saved path for that kind instead of setting one.
    const std::string path = platform::unicode::strip(text_of(body, "path"));
    if (!path.empty()) {
      std::error_code ec;
      const fs::path chosen = platform::u8path(path);
      // Only these three kinds accept a folder; the others need the library file itself.
      const bool folders_ok = kind == "virtualdj" || kind == "engine" || kind == "mixxx";
      const bool ok =
          fs::is_regular_file(chosen, ec) || (folders_ok && fs::is_directory(chosen, ec));
      if (!ok)
        return {{"ok", false},
                {"error", fs::exists(chosen, ec) ? "pick the library file itself, not a folder"
                                                 : "that path doesn't exist"}};
    }
    nlohmann::json paths = config::load_config().value("library_paths", nlohmann::json());
    if (!paths.is_object()) paths = nlohmann::json::object();
    if (path.empty())
      paths.erase(kind);
    else
      paths[kind] = path;
    // A failed save stops here, before any switch.
    if (std::string error; !config::update_config("library_paths", paths, &error))
      return {{"ok", false}, {"error", "couldn't save the library path: " + error}};
    // A path for a kind that isn't running is only saved; it takes effect when that kind is
    // chosen.
    if (brain && brain->library_kind() != kind)
      return {{"ok", true}, {"kind", kind}, {"switched", false}};
    // The switch uses the path it was given, not what it reads back from the file.
    return switch_to(kind, path.empty() ? std::nullopt : std::optional<std::string>(path));
  }

  Response crate_trust(Brain& b, const ojson& body) {
    ojson choices = body.value("choices", ojson());
    if (choices.is_null()) choices = ojson::object();
    // At most 5000 entries, each true, false or null; a null or missing choices field counts as an
    // empty object.
    bool valid = choices.is_object() && choices.size() <= 5000;
    if (valid)
      for (const auto& [name, value] : choices.items())
        if (!value.is_boolean() && !value.is_null()) valid = false;
    if (!valid) return send_json({{"ok", false}, {"error", "bad request"}}, 400);
    // The choices are saved before the reload, so they persist even when reloading fails.
    config::set_crate_choices(b.library_kind(), nlohmann::json::parse(choices.dump()),
                              truthy(body.value("reset", ojson(false))));
    try {
      const auto fresh = service.reload_library();
      return send_json({{"ok", true}, {"crates", fresh->crate_list()}});
    } catch (const std::exception& e) {
      return send_json(
          {{"ok", false}, {"error", std::string("saved, but reloading failed: ") + e.what()}});
    }
  }

  Service& service;
  const std::map<std::string, std::string> pages;  // read once, before serving
  const std::string host_name;
  // Made in HttpApi's constructor body, after Impl exists, because its callbacks point into Impl.
  std::unique_ptr<http::Server> server;
};

HttpApi::HttpApi(Service& service) : impl_(std::make_unique<Impl>(service)) {
  Impl* impl = impl_.get();
  http::Limits limits;
  const double deadline = config::settings().http_request_deadline_s;
  // The deadline is clamped to whole seconds between 1 and 86400: 0.5 becomes 1, 30.7 becomes 30,
  // and 100000 becomes 86400.
  limits.request_deadline_s =
      deadline >= 1 ? static_cast<unsigned>(std::min(deadline, 86400.0)) : 1;
  // The callbacks capture a raw Impl pointer. It stays valid because impl_ owns Impl and the
  // destructor stops the server before impl_ is destroyed.
  impl->server = std::make_unique<http::Server>(
      limits, [impl](const http::Request& req) { return impl->screen(req); },
      [impl](const http::Request& req) { return impl->answer(req); }, &Impl::lane);
}

HttpApi::~HttpApi() {
  // Stopping runs in the destructor body, before members are destroyed, so no callback runs on a
  // destroyed Impl.
  shutdown();
}

int HttpApi::bind(const std::string& address, int port) {
  return impl_->server->bind(address, port);
}

void HttpApi::start() {
  impl_->server->start();
}

void HttpApi::shutdown() {
  impl_->server->stop();
}

}  // namespace tulvex::service
