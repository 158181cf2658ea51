#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

extern char** environ;

namespace tulvex::testing {

namespace {

std::string unique_suffix() {
  static std::atomic<int> n{0};
  return std::to_string(::getpid()) + "x" + std::to_string(n++);
}

}  // namespace

int run_command(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, 2, 1);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

NetnsPair::NetnsPair() {
  if (::geteuid() != 0) {
    why_not_ = "network namespaces need root (CI runs as root)";
    return;
  }
  const std::string s = unique_suffix();
  a_ = "tvx" + s + "a";
  b_ = "tvx" + s + "b";
  // Interface names hold at most 15 characters.
  const std::string va = ("tva" + s).substr(0, 15), vb = ("tvb" + s).substr(0, 15);
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "netns", "add", a_},
      {"ip", "netns", "add", b_},
      {"ip", "link", "add", va, "type", "veth", "peer", "name", vb},
      {"ip", "link", "set", va, "netns", a_},
      {"ip", "link", "set", vb, "netns", b_},
      {"ip", "-n", a_, "addr", "add", std::string(kAddressA) + "/16", "broadcast", kBroadcast,
       "dev", va},
      {"ip", "-n", b_, "addr", "add", std::string(kAddressB) + "/16", "broadcast", kBroadcast,
       "dev", vb},
      {"ip", "-n", a_, "link", "set", va, "up"},
      {"ip", "-n", b_, "link", "set", vb, "up"},
      {"ip", "-n", a_, "link", "set", "lo", "up"},
      {"ip", "-n", b_, "link", "set", "lo", "up"},
  };
  for (const auto& step : steps) {
    if (run_command(step) != 0) {
      std::string shown;
      for (const auto& w : step) shown += (shown.empty() ? "" : " ") + w;
      why_not_ = "couldn't set up the test network: `" + shown + "` failed";
      run_command({"ip", "link", "del", va});  // when it was left in this namespace
      break;
    }
  }
}

NetnsPair::~NetnsPair() {
  // Deleting a namespace deletes the veth end inside it, and with it its peer.
  if (!a_.empty()) run_command({"ip", "netns", "del", a_});
  if (!b_.empty()) run_command({"ip", "netns", "del", b_});
}

std::thread NetnsPair::thread_in(const std::string& ns, std::function<void()> body) const {
  return std::thread([ns, body = std::move(body)] {
    const std::string path = "/var/run/netns/" + ns;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (entered) body();
  });
}

std::vector<std::string> NetnsPair::exec_prefix(const std::string& ns) const {
  return {"ip", "netns", "exec", ns};
}

}  // namespace tulvex::testing
