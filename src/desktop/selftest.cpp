/*
 * Builds the self-test report. Each entry of component_checks makes one call into a module or
 * outside library and throws through expect when the answer differs, and run_selftest turns each
 * throw into a FAIL line through exception_text. It then clears every host and relay setting, asks
 * free_loopback_port for a port, starts a Service on it and fetches four pages over HTTP.
 * selftest_main prints the lines, saves them to selftest.txt in the data folder and turns the
 * verdict into exit status 0 or 1.
 */
#include "desktop/selftest.h"

#include <sqlite3.h>
#if !defined(_WIN32)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <utility>

#include "desktop/loginitem.h"
#include "desktop/shell_model.h"
#include "engine/learn.h"
#include "engine/scoring.h"
#include "engine/suggest.h"
#include "files/userdirs.h"
#include "live/prolink.h"
#include "live/prolink_nfs.h"
#include "live/stagelinq_messages.h"
#include "online/hostclient.h"
#include "online/remote.h"
#include "online/updater.h"
#include "platform/audio_reader.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/qr.h"
#include "platform/sqlcipher_vfs.h"
#include "service/config.h"
#include "service/server.h"
#include "sources/djay_adapter.h"
#include "sources/enginedj_adapter.h"
#include "sources/history_bridge.h"
#include "sources/serato_adapter.h"
#include "trackmodel/normalize.h"
#include "tulvex/version.h"

// After the program's own headers: on Windows these bring <windows.h>, which defines words
// such as `far` and `near`.
#include <httplib.h>
#if defined(_WIN32)
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
// clang-format on
#endif

namespace tulvex::desktop {

namespace {

using Check = std::pair<const char*, std::function<void()>>;

// A failure is reported by throwing, so each check can be a void lambda, and the catch in
// run_selftest records this message as the reason.
void expect(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// One real call into each component, with a known answer.
std::vector<Check> component_checks() {
  // The list is built fresh on each call. The entries run in this order, and each entry's name
  // appears in its ok or FAIL line.
  return {
      {"server", [] { expect(service::config::LIBRARY_KINDS.size() == 7, "seven library kinds"); }},
      {"serato_adapter",
       [] {
         // Passes when "mode=ro" appears anywhere in the returned address, whatever its exact
         // form.
         expect(sources::serato_adapter::readonly_uri("/a/master.sqlite").find("mode=ro") !=
                    std::string::npos,
                "read-only database address");
       }},
      {"history_bridge",
       [] { expect(sources::history_bridge::MIN_REAL_PLAY_SEC == 45, "real play length"); }},
      {"hostclient",
       [] { expect(online::default_outbox_path().filename() == "outbox.jsonl", "the outbox"); }},
      {"remote", [] { expect(!online::Remote("", "").enabled(), "a relay without address"); }},
      {"suggest", [] { expect(engine::lean_from_json(nlohmann::json(0)) == 0, "lean 0"); }},
      {"learn", [] { expect(!engine::key_move("8A", "9A").empty(), "key move 8A to 9A"); }},
      {"scoring", [] { expect(engine::harmonic_score("8A", "8A").value > 0, "same key scores"); }},
      {"bridge_common",
       [] {
         expect(trackmodel::normalize_key("Am") == std::optional<std::string>("8A"), "Am is 8A");
       }},
      {"version", [] { expect(std::string(kVersion) == "0.3.79", "version 0.3.79"); }},
      {"updater",
       [] {
         expect(online::updater::parse_version("0.3.79") == std::vector<long long>{0, 3, 79},
                "version 0.3.79");
       }},
      {"djay_adapter",
       [] {
         expect(sources::djay_adapter::file_uri_to_path("file:///a%20b.mp3") == "/a b.mp3",
                "file address to path");
       }},
      {"enginedj_adapter",
       [] { expect(!sources::enginedj_adapter::camelot_for(int64_t{0}).empty(), "key 0"); }},
      {"stagelinq",
       [] { expect(live::stagelinq::enc_str("a").size() == 6, "a StageLinQ string"); }},
      {"prolink", [] { expect(live::prolink::slot_name(3).has_value(), "slot 3"); }},
      {"prolink_nfs", [] { expect(live::prolink_nfs::slot_export(3).has_value(), "slot 3"); }},
      {"loginitem",
       [] {
         expect(loginitem::run_value({"C:\\A B\\t.exe"}) == "\"C:\\A B\\t.exe\"", "Run value");
       }},
      {"userdirs",
       [] { expect(!files::user_folder("Music", files::Os::kLinux).empty(), "the music folder"); }},
      {"desktop", [] { expect(!png_bytes(tray_image(TrayState::live), 64, 64).empty(), "icon"); }},
      // The outside libraries.
      {"SQLite",
       [] {
         // The handle is closed before expect can throw, and the verdict comes from the saved
         // return code, so a failing check never leaves the database open.
         sqlite3* db = nullptr;
         const int rc = sqlite3_open(":memory:", &db);
         sqlite3_close(db);
         expect(rc == SQLITE_OK, "an in-memory database");
       }},
      {"rekordbox reader",
       [] {
         // The VFS is registered first and then looked up by its name, so finding it shows the
         // registration reached SQLite.
         platform::sqlcipher::register_vfs();
         expect(sqlite3_vfs_find(platform::sqlcipher::kVfsName) != nullptr, "the decrypting VFS");
       }},
      {"audio reader",
       [] {
         namespace audio = platform::audio;
         // Asks the reader about "/", which is a directory and not a file, so kNotAFile is the
         // only outcome accepted.
         const auto o = audio::read_file({audio::Ask::kTags, std::nullopt, "/"}, 10.0);
         expect(o.kind == audio::Outcome::Kind::kNotAFile, "the audio reader program answers");
       }},
      {"CA bundle",
       [] {
#if defined(_WIN32)
         // HTTPS goes through the system's own certificate store: its trusted roots.
         const HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
         expect(store != nullptr, "the system's ROOT certificate store opens");
         // Only the first certificate is fetched. It is released before the store closes, and
         // afterwards the pointer is only compared with null.
         const PCCERT_CONTEXT first = CertEnumCertificatesInStore(store, nullptr);
         if (first) CertFreeCertificateContext(first);
         CertCloseStore(store, 0);
         expect(first != nullptr, "certificates in the system's ROOT store");
#else
         X509_STORE* store = X509_STORE_new();
         // Loads OpenSSL's default CA file. When the load fails the count stays 0, so the check
         // fails and names that file.
         const int ok = X509_STORE_load_file(store, X509_get_default_cert_file());
         const int count = ok == 1 ? sk_X509_OBJECT_num(X509_STORE_get0_objects(store)) : 0;
         X509_STORE_free(store);
         expect(count > 0, std::string("certificates in ") + X509_get_default_cert_file());
#endif
       }},
      {"libqrencode",
       [] { expect(platform::qr_svg("http://localhost/").has_value(), "a QR code"); }},
  };
}

// A free port: bound on 127.0.0.1 port 0, then let go.
#if defined(_WIN32)
int free_loopback_port() {
  // Winsock is started and cleaned up inside this call, on every path out of it.
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) throw std::runtime_error("no Winsock");
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    WSACleanup();
    throw std::runtime_error("no socket");
  }
  // Port 0 asks the system for any free port, and getsockname then reads back which one it gave.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  // Because of the &&, getsockname runs only when bind succeeded, and a failure of either throws
  // after the socket is closed.
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::closesocket(s);
  WSACleanup();
  if (!ok) throw std::runtime_error("couldn't bind 127.0.0.1 port 0");
  return ntohs(a.sin_port);
}
#else
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("no socket");
  // Port 0 asks the system for any free port, and getsockname then reads back which one it gave.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("couldn't bind 127.0.0.1 port 0");
  return ntohs(a.sin_port);
}
#endif

// Must be called inside a catch block, because the bare throw rethrows the exception being
// handled. A std::exception gives its type name and message; anything else gives a fixed text.
std::string exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return platform::type_name(e) + ": " + e.what();
  } catch (...) {
    return "unknown: an error of unknown type";
  }
}

}  // namespace

// A failure is recorded and the run goes on, so one report lists every broken part. fail sets
// failed, which decides passed at the end.
SelftestReport run_selftest(bool packaged) {
  SelftestReport r;
  bool failed = false;
  auto fail = [&](const std::string& line) {
    r.lines.push_back("FAIL " + line);
    failed = true;
  };
  r.lines.push_back(std::string("tulvex-desktop ") + kVersion + " (" +
                    (*kCommit ? kCommit : "source") + ")");
  // Only a packaged run requires a build commit. A run from a source tree reports "source" and
  // passes this point.
  if (packaged && !*kCommit) fail("build commit is empty: the build information was not packaged");
  for (const auto& [name, check] : component_checks()) {
    try {
      check();
      r.lines.push_back(std::string("ok ") + name);
    } catch (...) {
      fail(std::string("import ") + name + ": " + exception_text());
    }
  }

  // Nothing goes online.
  auto& s = service::config::settings();
  // These changes to the process-wide settings keep the booted service off every online part.
  // Nothing restores them afterwards.
  s.host_url.clear();
  s.host_secret.clear();
  s.remote_url.clear();
  s.remote_secret.clear();
  try {
    s.port = free_loopback_port();
  } catch (...) {
    fail("no free port: " + exception_text());
  }
  // When the port lookup throws, s.port keeps its configured value, and the server test still runs
  // if that value is above 0.
  if (s.port > 0) {
    try {
      service::Service service;
      service.start(std::nullopt);
      // Each path gets a new client with 20-second connect and read timeouts. A page passes only
      // with status 200 and a non-empty body, and each page gets its own line.
      for (const char* path : {"/api/status", "/", "/overlay", "/status"}) {
        httplib::Client client("127.0.0.1", s.port);
        client.set_connection_timeout(20);
        client.set_read_timeout(20);
        const auto res = client.Get(path);
        if (!res)
          fail(std::string("GET ") + path + ": " + httplib::to_string(res.error()));
        else if (res->status != 200 || res->body.empty())
          fail(std::string("GET ") + path + ": HTTP " + std::to_string(res->status) +
               (res->body.empty() ? " with an empty body" : ""));
        else
          r.lines.push_back(std::string("ok GET ") + path + " (" +
                            std::to_string(res->body.size()) + " bytes)");
      }
      // An exception anywhere in start, the fetches, stop or the thread shutdown becomes a single
      // "start:" FAIL line.
      service.stop();
      service.shutdown_threads(10);
    } catch (...) {
      fail("start: " + exception_text());
    }
  }
  r.passed = !failed;
  r.lines.push_back(r.passed ? "SELFTEST PASSED" : "SELFTEST FAILED");
  return r;
}

// Saving the report is best effort: a failure to create the folder or write the file is swallowed,
// so the exit status depends only on the verdict.
int selftest_main(bool packaged) {
  const SelftestReport r = run_selftest(packaged);
  std::string text;
  for (const auto& line : r.lines) {
    platform::print_line(line);
    text += line + "\n";
  }
  try {
    std::filesystem::create_directories(platform::data_dir());
    platform::write_file_whole(platform::data_dir() / "selftest.txt", text);
  } catch (...) {
  }
  // Flushed here because main ends the process with std::_Exit right after this call, and
  // std::_Exit skips stdio's buffers.
  std::fflush(nullptr);
  return r.passed ? 0 : 1;
}

}  // namespace tulvex::desktop
