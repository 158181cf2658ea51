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
  // The hardware addresses of the two ends (locally administered, so never a real card's).
  static constexpr const char* kMacA = "02:7e:57:00:77:01";
  static constexpr const char* kMacB = "02:7e:57:00:77:02";

  // One more interface in `ns` (a Thunderbolt bridge, the venue's wifi), holding `cidr`
  // ("169.254.77.100/24") with this hardware address: a veth whose other end sits in a third
  // namespace where nothing answers. False (see why_not) when it can't be made.
  bool add_interface(const std::string& ns, const std::string& cidr, const std::string& mac);
  // Gives the end of the pair in `ns` this address instead of its own ("10.77.0.2/24").
  bool readdress(const std::string& ns, const std::string& cidr);

  // Starts `body` on a new thread that first enters the namespace. A body that can't enter
  // it does not run.
  std::thread thread_in(const std::string& ns, std::function<void()> body) const;
  // The words that run a command in the namespace: {"ip", "netns", "exec", ns}.
  std::vector<std::string> exec_prefix(const std::string& ns) const;

 private:
  bool run_steps(const std::vector<std::vector<std::string>>& steps);

  std::string a_, b_, c_;  // c_: the far side of interfaces added, made on first use
  std::string link_a_, link_b_;
  std::string address_a_, address_b_;  // with their prefix length
  int added_ = 0;
  std::string why_not_;
};

// Runs a command and waits; answers its exit status (-1 when it could not run). Its output
// goes to standard error.
int run_command(const std::vector<std::string>& argv);

}  // namespace tulvex::testing
