#pragma once

// Members in network namespaces of their own, each linked by a veth pair to a bridge in one
// more namespace, all made by the test and removed after it; nftables in a member's namespace
// cuts its links to the other side. The addresses live only inside those namespaces.

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "cluster_support.hpp"

namespace tarvik_test::cluster {

// The namespaces, the bridge between them and the cuts; everything goes with the object.
class Network {
 public:
  explicit Network(int members) {
    if (::geteuid() != 0) {
      why_not_ = "network namespaces need root";
      return;
    }
    if (shell("command -v nft").second != 0) {
      why_not_ = "nft is not installed";
      return;
    }
    // Runs that share a machine may keep their namespaces apart by a prefix of their own.
    const char* own = std::getenv("TARVIK_TEST_NETNS_PREFIX");
    const std::string prefix = (own && *own ? std::string(own) : std::string("tvkc")) + std::to_string(::getpid());
    hub_ = prefix + "h";
    for (int i = 0; i < members; ++i) names_.push_back(prefix + "m" + std::to_string(i));
    if (!run("ip netns add " + hub_)) {
      why_not_ = "ip netns add failed";
      hub_.clear();
      names_.clear();
      return;
    }
    made_.push_back(hub_);
    bool ok = run("ip -n " + hub_ + " link add br0 type bridge") && run("ip -n " + hub_ + " link set br0 up");
    for (int i = 0; ok && i < members; ++i) {
      const std::string& ns = names_[static_cast<std::size_t>(i)];
      const std::string port = "v" + std::to_string(i);
      ok = run("ip netns add " + ns);
      if (ok) made_.push_back(ns);
      ok = ok && run("ip -n " + hub_ + " link add " + port + " type veth peer name eth0 netns " + ns) &&
           run("ip -n " + hub_ + " link set " + port + " master br0 up") &&
           run("ip -n " + ns + " addr add " + host(i) + "/24 dev eth0") && run("ip -n " + ns + " link set eth0 up") &&
           run("ip -n " + ns + " link set lo up");
    }
    // Each link carries traffic once both of its ends are up.
    ok = ok && eventually([&] {
      for (const std::string& ns : names_)
        if (!run("ip -n " + ns + " link show eth0 | grep -q 'state UP'")) return false;
      return true;
    }, 10s);
    if (!ok) why_not_ = "the namespaces' links could not be made (" + failed_ + ")";
  }
  ~Network() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) run("ip netns del " + *it);
  }
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  const std::string& why_not() const { return why_not_; }
  const std::string& ns(int i) const { return names_[static_cast<std::size_t>(i)]; }
  static std::string host(int i) { return "10.213.7." + std::to_string(i + 1); }
  // A member in each namespace, at its host's address.
  std::vector<std::unique_ptr<Member>> members() const {
    std::vector<std::unique_ptr<Member>> out;
    for (int i = 0; i < static_cast<int>(names_.size()); ++i) out.push_back(std::make_unique<Member>(ns(i), host(i)));
    return out;
  }

  // Cuts every link between the members in `side` and the others: inside each of them,
  // everything to or from the other side's addresses is dropped.
  bool cut(const std::set<int>& side) {
    std::string others;
    for (int i = 0; i < static_cast<int>(names_.size()); ++i)
      if (!side.contains(i)) others += (others.empty() ? "" : ", ") + host(i);
    bool ok = true;
    for (int i : side) {
      const std::string rules = "table inet tvkcut { chain in { type filter hook input priority 0; ip saddr { " + others +
                                " } drop; }; chain out { type filter hook output priority 0; ip daddr { " + others +
                                " } drop; }; }";
      ok = ok && run("echo '" + rules + "' | ip netns exec " + ns(i) + " nft -f -");
      cut_.insert(i);
    }
    return ok;
  }
  bool heal() {
    bool ok = true;
    for (int i : cut_) ok = run("ip netns exec " + ns(i) + " nft delete table inet tvkcut") && ok;
    cut_.clear();
    return ok;
  }

 private:
  bool run(const std::string& command) {
    auto [out, status] = shell(command + " 2>&1");
    if (status != 0) failed_ = command + ": " + out;
    return status == 0;
  }

  std::string why_not_, hub_, failed_;
  std::vector<std::string> names_, made_;
  std::set<int> cut_;
};

}  // namespace tarvik_test::cluster
