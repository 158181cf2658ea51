/*
 * Builds Linux network namespaces for tests by running the ip tool as child processes. NetnsPair
 * creates two namespaces joined by a veth pair. Later it can add interfaces linking a namespace to
 * a third, shared namespace, change an end's address, and start threads that live inside a
 * namespace. Every setup step goes through run_steps(), which stops at the first failing command
 * and records it in why_not_.
 */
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

// The pid plus a per-process counter (for example "4242x1" on the second call) keeps names apart
// across parallel test processes and across pairs within one process.
std::string unique_suffix() {
  static std::atomic<int> n{0};
  return std::to_string(::getpid()) + "x" + std::to_string(n++);
}

}  // namespace

// Searches PATH for argv[0] and sends the child's stderr to its stdout. Answers the exit status,
// or -1 when the spawn or the wait fails or the child ended by a signal.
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
  // Without root the names stay empty, so the destructor deletes nothing.
  if (::geteuid() != 0) {
    why_not_ = "network namespaces need root (CI runs as root)";
    return;
  }
  const std::string s = unique_suffix();
  // a_ and b_ are set before any step runs, so the destructor removes whichever namespaces were
  // made even when a later step failed.
  a_ = "tvx" + s + "a";
  b_ = "tvx" + s + "b";
  // Interface names hold at most 15 characters.
  link_a_ = ("tva" + s).substr(0, 15);
  link_b_ = ("tvb" + s).substr(0, 15);
  address_a_ = std::string(kAddressA) + "/16";
  address_b_ = std::string(kAddressB) + "/16";
  const std::string& va = link_a_;
  const std::string& vb = link_b_;
  const bool made = run_steps({
      {"ip", "netns", "add", a_},
      {"ip", "netns", "add", b_},
      {"ip", "link", "add", va, "address", kMacA, "type", "veth", "peer", "name", vb, "address",
       kMacB},
      {"ip", "link", "set", va, "netns", a_},
      {"ip", "link", "set", vb, "netns", b_},
      {"ip", "-n", a_, "addr", "add", address_a_, "broadcast", kBroadcast, "dev", va},
      {"ip", "-n", b_, "addr", "add", address_b_, "broadcast", kBroadcast, "dev", vb},
      {"ip", "-n", a_, "link", "set", va, "up"},
      {"ip", "-n", b_, "link", "set", vb, "up"},
      {"ip", "-n", a_, "link", "set", "lo", "up"},
      {"ip", "-n", b_, "link", "set", "lo", "up"},
  });
  if (!made) run_command({"ip", "link", "del", va});  // when it was left in this namespace
}

NetnsPair::~NetnsPair() {
  // Deleting a namespace deletes the veth end inside it, and with it its peer.
  for (const std::string* ns : {&a_, &b_, &c_})
    if (!ns->empty()) run_command({"ip", "netns", "del", *ns});
}

bool NetnsPair::run_steps(const std::vector<std::vector<std::string>>& steps) {
  for (const auto& step : steps) {
    if (run_command(step) != 0) {
      std::string shown;
      for (const auto& w : step)
        shown += (shown.empty() ? "" : " ") + w;
      why_not_ = "couldn't set up the test network: `" + shown + "` failed";
      return false;
    }
  }
  return true;
}

bool NetnsPair::add_interface(const std::string& ns, const std::string& cidr,
                              const std::string& mac) {
  if (!ok()) return false;
  std::vector<std::vector<std::string>> steps;
  if (c_.empty()) {
    // The shared namespace reuses a_ with its trailing "a" turned into "c", and it is made once,
    // on the first call.
    c_ = a_.substr(0, a_.size() - 1) + "c";
    steps.push_back({"ip", "netns", "add", c_});
  }
  const std::string n = std::to_string(++added_);
  // Twelve characters of link_a_, a side letter and the count keep each pair distinct within 15
  // characters: "tva4242x1" gives "tva4242x1n1" and "tva4242x1f1".
  const std::string near = (link_a_.substr(0, 12) + "n" + n).substr(0, 15);
  const std::string far = (link_a_.substr(0, 12) + "f" + n).substr(0, 15);
  steps.push_back({"ip", "link", "add", near, "address", mac, "type", "veth", "peer", "name", far});
  steps.push_back({"ip", "link", "set", near, "netns", ns});
  steps.push_back({"ip", "link", "set", far, "netns", c_});
  // broadcast "+" has ip derive the broadcast address from the prefix.
  steps.push_back({"ip", "-n", ns, "addr", "add", cidr, "broadcast", "+", "dev", near});
  steps.push_back({"ip", "-n", ns, "link", "set", near, "up"});
  steps.push_back({"ip", "-n", c_, "link", "set", far, "up"});
  const bool made = run_steps(steps);
  if (!made) run_command({"ip", "link", "del", near});
  return made;
}

bool NetnsPair::readdress(const std::string& ns, const std::string& cidr) {
  if (!ok() || (ns != a_ && ns != b_)) return false;
  const bool is_a = ns == a_;
  std::string& current = is_a ? address_a_ : address_b_;
  const std::string& link = is_a ? link_a_ : link_b_;
  // Deleting needs the current address with its prefix, so current is replaced only after both
  // steps succeed.
  if (!run_steps({{"ip", "-n", ns, "addr", "del", current, "dev", link},
                  {"ip", "-n", ns, "addr", "add", cidr, "broadcast", "+", "dev", link}}))
    return false;
  current = cidr;
  return true;
}

// setns changes only the calling thread's network namespace, so body runs inside ns while the rest
// of the process stays where it was. If the namespace file cannot be opened or entered, body is
// skipped silently.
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

// Put this in front of an argv for run_command to run that command inside ns.
std::vector<std::string> NetnsPair::exec_prefix(const std::string& ns) const {
  return {"ip", "netns", "exec", ns};
}

}  // namespace tulvex::testing
