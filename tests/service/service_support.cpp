#include "service/service_support.h"

#include <httplib.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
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

TulvexProcess::TulvexProcess(const std::vector<std::string>& args,
                             const std::vector<std::string>& env) {
  int out[2];
  if (::pipe(out) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv = {const_cast<char*>(TULVEX_BINARY)};
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, TULVEX_BINARY, &actions, nullptr, argv.data(), envp.data()) == 0)
    pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  out_ = out[0];
}

TulvexProcess::~TulvexProcess() {
  if (pid_ > 0) interrupt_and_wait();
  if (out_ >= 0) ::close(out_);
}

bool TulvexProcess::read_until(const std::string& marker, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  char buf[4096];
  while (text_.find(marker) == std::string::npos && out_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) break;
    text_.append(buf, static_cast<size_t>(n));
  }
  return text_.find(marker) != std::string::npos;
}

int TulvexProcess::interrupt_and_wait() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGINT);
  char buf[4096];
  while (out_ >= 0) {
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) break;
    text_.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  const bool reaped = ::waitpid(pid_, &status, 0) == pid_;
  pid_ = -1;
  return reaped && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

nlohmann::json get_json(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5);
  client.set_read_timeout(30);
  auto res = client.Get(path.c_str());
  if (!res || res->status != 200) return nullptr;
  return nlohmann::json::parse(res->body, nullptr, false);
}

}  // namespace tulvex::testing
