#include "service/service_support.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace tulvex::testing {

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

ServiceScratch::ServiceScratch() {
  if (const char* home = std::getenv("HOME")) old_home = home;
  ::setenv("HOME", dir.path().c_str(), 1);
  auto& s = service::config::settings();
  s.config_path = dir.path() / ".tulvex" / "config.json";
  s.active_plan_path = dir.path() / ".tulvex" / "active_plan.json";
  s.port = free_port();
  s.poll_seconds = 0.02;
  s.watcher_retry_s = 0.2;
  s.serato_settle_s = 0.4;
  s.host_url.clear();
  s.host_secret.clear();
  s.host_machine_id = "test-machine";
  s.library_kind.clear();
  // Small pages of the test's own: the real ones are tested in a browser.
  s.ui_dir = dir.path() / "ui";
  for (const char* page : {"phone", "status", "overlay", "deck", "tempo"})
    dir.write(std::string("ui/") + page + ".html", std::string("<!doctype html><title>") + page +
                                                       "</title><p class=\"__TULVEX_ANIM__\">" +
                                                       page + " __TULVEX_ANIM__</p>");
}

ServiceScratch::~ServiceScratch() {
  service::config::settings() = saved;
  if (old_home.empty())
    ::unsetenv("HOME");
  else
    ::setenv("HOME", old_home.c_str(), 1);
}

SeratoLibraryFixture::SeratoLibraryFixture(const std::filesystem::path& folder, int count)
    : path(folder / "master.sqlite") {
  std::filesystem::create_directories(folder / "usb" / "_Serato_");
  f = std::make_unique<SeratoFixture>(path, SeratoFixture::Options{.wal = true});
  f->location(1, (folder / "usb" / "_Serato_" / "database V2").string());
  f->space(1, "Serato Library");
  for (int i = 0; i < count; ++i) {
    ids.push_back(f->asset({.artist = "Artist " + std::to_string(i),
                            .title = "Title " + std::to_string(i),
                            .bpm = 122.0 + i % 5,
                            .key = i % 2 ? "9A" : "8A",
                            .genre = "House",
                            .length_sec = 300,
                            .location_id = 1,
                            .play_count = i % 3}));
  }
  const int64_t crate = f->container("Warm Up");
  for (int i = 0; i < count && i < 6; ++i)
    f->member(crate, ids[i]);
  session = f->session("Tonight", 1.7e9, std::nullopt);
}

int64_t SeratoLibraryFixture::load(int index, const std::string& deck, double start) {
  return f->play({.session = session,
                  .artist = "Artist " + std::to_string(index),
                  .title = "Title " + std::to_string(index),
                  .start = start,
                  .end = std::nullopt,
                  .played = true,
                  .deck = deck,
                  .bpm = 122.0 + index % 5,
                  .key = index % 2 ? "9A" : "8A",
                  .length_sec = 300});
}

bool eventually(const std::function<bool()>& done, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace tulvex::testing
