#pragma once

// Cluster members as real tarvik processes: each with its own data directory, HTTP port and
// mesh port on loopback, joined by invitation through `tarvik join`.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tarvik-json/reader.hpp"
#include "tarvik-json/value.hpp"
#include "tarvik-mesh/node/node.hpp"
#include "tarvik-mesh/state/invitation_text.hpp"
#include "shell_command.hpp"
#include "tarvik_process.hpp"

namespace tarvik_test::cluster {

using namespace std::chrono_literals;
using tarvik::json::JsonValue;

// A port that is free now and leased to this process for its life, below the kernel's
// ephemeral range: a port the kernel hands out for bind(0) may be taken by any test's outgoing
// connection before the member listens on it ("Address already in use" under a parallel
// ctest). Test processes running at once may walk the same part of the range, so each lease
// is an exclusive lock on the port's file under /tmp, held (its descriptor left open) until the
// process ends; the kernel drops the lock however the process ends, and a later process takes
// the port again. A port another program is bound to is skipped as well.
inline unsigned short free_port() {
  constexpr unsigned kFirst = 20000, kCount = 12000;
  static std::atomic<unsigned> next{static_cast<unsigned>(::getpid()) * 7919u % kCount};
  static constexpr const char* kLeases = "/tmp/tarvik-test-ports";
  // Shared by every user's tests, as /tmp is: sticky and open to all.
  static const bool made = ::mkdir(kLeases, 01777) == 0 && ::chmod(kLeases, 01777) == 0;
  (void)made;
  for (unsigned tries = 0; tries < kCount; ++tries) {
    const auto port = static_cast<unsigned short>(kFirst + next.fetch_add(1) % kCount);
    char lease[64];  // no allocation: a forked child of a test may lease ports too
    std::snprintf(lease, sizeof lease, "%s/%u", kLeases, static_cast<unsigned>(port));
    // A lease file this user cannot open leaves the bind check alone to decide.
    const int held = ::open(lease, O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (held >= 0 && ::flock(held, LOCK_EX | LOCK_NB) != 0) {
      ::close(held);
      continue;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return port;
    if (held >= 0) ::close(held);
  }
  return 0;
}

// Polls until `done` holds or the time runs out.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

inline JsonValue json_of(const std::string& text) {
  auto v = tarvik::json::parse_json_value(text);
  return v ? std::move(*v) : JsonValue();
}

inline const JsonValue* at(const JsonValue& v, std::string_view key) { return v.find(key); }

using tarvik_test::shell;

// Runs `f` on a thread of its own that has entered the named network namespace (made by
// `ip netns add`), so that sockets it opens and processes it forks live there.
template <class F>
auto in_netns(const std::string& netns, F&& f) -> decltype(f()) {
  std::optional<decltype(f())> out;
  std::exception_ptr failed;
  std::thread t([&] {
    const int fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    try {
      if (!entered) throw std::runtime_error("cannot enter the network namespace " + netns);
      out.emplace(f());
    } catch (...) {
      failed = std::current_exception();
    }
  });
  t.join();
  if (failed) std::rethrow_exception(failed);
  return std::move(*out);
}

class Member {
 public:
  Member() : http_port_(free_port()), mesh_port_(free_port()), mesh_host_("127.0.0.1") {
    key_ = init_data_dir(dir_.path());
  }
  // A member inside a network namespace: its mesh listener on the namespace's own address,
  // its HTTP port on the namespace's loopback, where the test reaches it by entering it.
  Member(std::string netns, std::string mesh_host)
      : http_port_(8080), mesh_port_(7960), mesh_host_(std::move(mesh_host)), netns_(std::move(netns)) {
    key_ = init_data_dir(dir_.path());
  }

  // Serves the data directory again (a first start, or a restart after stop/kill).
  bool start(std::vector<std::string> extra = {}) {
    server_.reset();
    ServeOptions o;
    o.data_dir = dir_.path();
    o.init = false;
    o.listen = "127.0.0.1:" + std::to_string(http_port_);
    // Several members start together on a machine that runs every suite at once.
    o.start_limit = 60s;
    o.args = {"--mesh-listen", mesh_addr(), "--public-url", api_url()};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    return here([&] {
      server_ = std::make_unique<Server>(o);
      // A member that did not come up says why in the test's output.
      if (!server_->started()) std::fprintf(stderr, "member on %s did not start:\n%s\n", api_url().c_str(), server_->output().c_str());
      return server_->started();
    });
  }
  int stop(int signal_number, std::chrono::milliseconds limit = 15s) {
    return server_ ? server_->stop(signal_number, limit) : -1;
  }

  RunResult join(const std::string& invitation, std::vector<std::string> extra = {}) const {
    return here([&] {
      std::vector<std::string> args = {"join", invitation, "--data", dir_.path().string(), "--mesh-listen", mesh_addr()};
      args.insert(args.end(), extra.begin(), extra.end());
      return run_tarvik(args);
    });
  }

  HttpResponse get(const std::string& target) const {
    return here([&] { return bearer_request(http_port_, "GET", target, key_); });
  }
  HttpResponse request(const std::string& method, const std::string& target, const std::string& body = {},
                       std::vector<std::pair<std::string, std::string>> headers = {}) const {
    return here([&] { return bearer_request(http_port_, method, target, key_, body, std::move(headers)); });
  }
  // A request under another key; status 0 when the member does not take the connection.
  HttpResponse request_as(const std::string& key, const std::string& method, const std::string& target,
                          const std::string& body = {},
                          std::vector<std::pair<std::string, std::string>> headers = {}) const {
    try {
      return here([&] { return bearer_request(http_port_, method, target, key, body, std::move(headers)); });
    } catch (const std::runtime_error&) {
      return HttpResponse{};
    }
  }
  // The "cluster" object of GET /v1/cluster (null outside a cluster or on a failed request).
  JsonValue cluster() const {
    auto r = get("/v1/cluster");
    if (r.status != 200) return JsonValue();
    JsonValue whole = json_of(r.body);
    const JsonValue* c = at(whole, "cluster");
    return c ? *c : JsonValue();
  }
  // The answer of POST /v1/cluster/invites; its "link" is empty when the call failed.
  JsonValue invite(const std::string& body = {}) const {
    return json_of(request("POST", "/v1/cluster/invites", body).body);
  }
  static std::string link_of(const JsonValue& answer) {
    const JsonValue* l = at(answer, "link");
    return l && l->is_string() ? l->as_string() : std::string();
  }

  std::optional<tarvik::mesh::Identity> identity() const { return tarvik::mesh::read_identity(dir_.path()); }
  std::uint64_t id() const { return identity() ? identity()->nodeId : 0; }
  std::string mesh_addr() const { return mesh_host_ + ":" + std::to_string(mesh_port_); }
  std::string api_url() const { return "http://127.0.0.1:" + std::to_string(http_port_); }
  unsigned short http_port() const { return http_port_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  const std::string& key() const { return key_; }
  Server& server() { return *server_; }

 private:
  template <class F>
  auto here(F&& f) const -> decltype(f()) {
    return netns_.empty() ? f() : in_netns(netns_, std::forward<F>(f));
  }

  TempDir dir_;
  unsigned short http_port_, mesh_port_;
  std::string mesh_host_, netns_;
  std::string key_;
  std::unique_ptr<Server> server_;
};

// The members of a "cluster" object.
inline std::vector<JsonValue> members_of(const JsonValue& cluster) {
  const JsonValue* m = at(cluster, "members");
  return m && m->is_array() ? m->as_array() : std::vector<JsonValue>();
}

inline std::string text_at(const JsonValue& v, std::string_view key) {
  const JsonValue* f = at(v, key);
  return f && f->is_string() ? f->as_string() : std::string();
}

inline std::uint64_t u64_at(const JsonValue& v, std::string_view key) {
  const JsonValue* f = at(v, key);
  return f && f->kind() == JsonValue::Kind::U64 ? f->as_u64() : 0;
}

// Every member sees `n` members, all online, and the same leader, which leads `voters` voters.
inline bool settled(const std::vector<Member*>& members, std::size_t n, std::size_t voters) {
  std::uint64_t leader = 0;
  for (const Member* m : members) {
    JsonValue c = m->cluster();
    auto ms = members_of(c);
    if (ms.size() != n) return false;
    std::size_t voting = 0;
    for (const auto& e : ms) {
      const JsonValue* online = at(e, "online");
      if (!online || !online->is_bool() || !online->as_bool()) return false;
      const std::string role = text_at(e, "role");
      if (role == "leader" || role == "voter") ++voting;
    }
    const std::uint64_t l = u64_at(c, "leader");
    if (l == 0 || (leader != 0 && l != leader) || voting != voters) return false;
    leader = l;
  }
  return true;
}

// A cluster of `members.size()` started on the first, each newcomer invited by the first.
inline void form_cluster(const std::vector<Member*>& members) {
  ASSERT_TRUE(members.front()->start());
  for (std::size_t i = 1; i < members.size(); ++i) {
    const std::string link = Member::link_of(members.front()->invite());
    ASSERT_FALSE(link.empty());
    auto joined = members[i]->join(link);
    ASSERT_EQ(joined.status, 0) << joined.err;
    ASSERT_TRUE(members[i]->start());
  }
  const std::size_t n = members.size();
  // Generous: the members' health and reconciliation run late on a test machine that is busy
  // with every other suite at once.
  ASSERT_TRUE(eventually([&] { return settled(members, n, n >= 5 ? 5 : n >= 3 ? 3 : 1); }, 120s));
}

}  // namespace tarvik_test::cluster
