#pragma once

// In-process members on loopback: each with its own temporary data directory and port, all on
// one io_context run by a few threads, with a small pool for calls.

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "tarvik-mesh/node/certificates.hpp"
#include "tarvik-mesh/node/node.hpp"
#include "tarvik-mesh/state/invitation_text.hpp"

namespace tarvik::mesh::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Polls `done` until it holds or the time runs out.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

class MeshWorld {
 public:
  MeshWorld() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
    root_ = fs::temp_directory_path() / ("tarvik-mesh-node-" + random_hex(6));
    fs::create_directories(root_);
  }
  ~MeshWorld() {
    for (auto& n : nodes_)
      if (n) n->shutdown();
    nodes_.clear();
    work_.reset();
    // Every task ends once its member has stopped; a task that does not is a fault, but the
    // test must still end.
    std::this_thread::sleep_for(50ms);
    io_.stop();
    for (auto& t : threads_) t.join();
    pool_.join();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  NodeRuntime runtime() {
    return NodeRuntime{io_.get_executor(), [this](std::function<void()> job) { asio::post(pool_, std::move(job)); }};
  }
  static HealthSampler sampler() {
    // A real uptime: a member's start is read from it, and one that stood still would seem to
    // restart with every report.
    static const auto started = std::chrono::steady_clock::now();
    return [] {
      const auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
      return Health{std::string(kMeshVersion), static_cast<std::uint64_t>(up.count()) + 1, 0, 0, 0, 0, 0};
    };
  }

  MeshSettings settings(std::string name, MeshLimits limits = {}) {
    MeshSettings s;
    s.data_dir = root_ / name;
    fs::create_directories(s.data_dir);
    s.name = std::move(name);
    s.listen = {asio::ip::make_address("127.0.0.1"), free_port()};
    s.limits = limits;
    return s;
  }

  std::shared_ptr<Node> keep(std::shared_ptr<Node> n) {
    nodes_.push_back(n);
    return n;
  }
  void forget(const std::shared_ptr<Node>& n) { std::erase(nodes_, n); }

  template <class T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = 40s) {
    auto f = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not end in time");
    return f.get();
  }

  // An invitation of `node`'s cluster, proposed through it, listing `mesh` as its addresses.
  std::string invite(Node& node, std::vector<std::string> mesh) {
    const std::string token = random_hex(16);
    const std::uint64_t now = now_ms();
    Outcome o = run(node.propose(Command{Command::Invite{sha256_hex(token), now, now + 60'000}}));
    if (!o) throw std::runtime_error(o.error());
    Invitation inv;
    inv.cluster = node.identity().clusterId;
    inv.mesh = std::move(mesh);
    inv.ca = *cert_sha256(node.identity().caCertPem);
    inv.token = token;
    inv.expiresMs = now + 60'000;
    inv.arch = "x86_64";
    return encode_invitation(inv);
  }

  // Joins with the invitation and opens the new member.
  std::shared_ptr<Node> join(const std::string& invitation, MeshSettings s) {
    auto identity = run(join_cluster(invitation, s));
    if (!identity) throw std::runtime_error(identity.error());
    auto node = Node::open(s, runtime(), sampler());
    if (!node) throw std::runtime_error(node.error());
    return keep(*node);
  }

  const fs::path& root() const { return root_; }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool pool_{2};
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<Node>> nodes_;
  fs::path root_;
};

inline std::string addr(const Node& n) { return n.identity().meshAddr; }

}  // namespace tarvik::mesh::testing
