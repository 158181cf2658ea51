// Two network namespaces joined by a veth pair, for tests whose peers need a real interface
// (broadcast and multicast between two hosts): "a" and "b", addressed in the link-local range
// as a DJ booth without a DHCP server is, with no default route. Made with the `ip` tool
// (root only) and removed with everything in them when the object goes, whatever the test's
// outcome. Traffic never leaves the two namespaces.
//
// Threads: a thread runs in a namespace when started with thread_in (network namespaces
// belong to threads); the object itself is used from the test's thread.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tulvex::testing {

class NetnsPair {
 public:
  NetnsPair();
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  // Whether the namespaces exist; when not, why (for GTEST_SKIP).
  bool ok() const { return why_not_.empty(); }
  const std::string& why_not() const { return why_not_; }

  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  static constexpr const char* kAddressA = "169.254.77.1";
  static constexpr const char* kAddressB = "169.254.77.2";
  static constexpr const char* kBroadcast = "169.254.255.255";

  // Starts `body` on a new thread that first enters the namespace. A body that can't enter
  // it does not run.
  std::thread thread_in(const std::string& ns, std::function<void()> body) const;
  // The words that run a command in the namespace: {"ip", "netns", "exec", ns}.
  std::vector<std::string> exec_prefix(const std::string& ns) const;

 private:
  std::string a_, b_;
  std::string why_not_;
};

// Runs a command and waits; answers its exit status (-1 when it could not run). Its output
// goes to standard error.
int run_command(const std::vector<std::string>& argv);

}  // namespace tulvex::testing
