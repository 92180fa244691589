// Opening, creating and starting a member; the queued send of frames to other members; and
// the member's end, by removal or by shutdown.

#include <chrono>
#include <cstdio>
#include <system_error>

#include <sys/random.h>

#include <boost/asio/ip/udp.hpp>

#include "node/node_detail.hpp"
#include "tarvik-mesh/node/certificates.hpp"
#include "tarvik-mesh/raft/log_store.hpp"
#include "tarvik-mesh/state/command_json.hpp"
#include "tarvik-mesh/state/cluster_state_json.hpp"
#include "vellistor/folder_sync.hpp"

namespace tarvik::mesh {

using namespace node_detail;

// A key for the constructor, which std::make_shared needs to reach. As the type is completed only
// here, other code cannot make one and has to go through start.
struct Node::Private {};

namespace {

// getrandom may be interrupted or return fewer bytes than asked: if 5 of 8 arrive, p moves on by 5
// and the loop asks for the other 3. Failure ends the process, since the callers cannot report it
// and would go on with predictable ids.
void fill_random(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    const ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fputs("mesh: the system's random source failed\n", stderr);
      std::abort();
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

// The local address this host uses towards the outside; none when it cannot be learnt.
std::optional<asio::ip::address> probe_local_ip() {
  asio::io_context io;
  asio::ip::udp::socket s(io);
  boost::system::error_code ec;
  s.open(asio::ip::udp::v4(), ec);
  if (ec) return std::nullopt;
  s.bind({asio::ip::address_v4::any(), 0}, ec);
  if (ec) return std::nullopt;
  // Connecting a UDP socket makes the kernel choose a route and, with it, the source address that
  // local_endpoint reads below. A host without a route fails here and yields none.
  s.connect({asio::ip::make_address_v4("192.0.2.1"), 9}, ec);  // a documentation address; nothing is sent
  if (ec) return std::nullopt;
  auto local = s.local_endpoint(ec);
  if (ec) return std::nullopt;
  return local.address();
}

// An advertised address is taken as it stands. Otherwise the listen address is used, with a
// wildcard replaced by the probed address; if the probe finds none, the wildcard stays. The port
// is that of the listen setting.
std::string choose_mesh_addr(const MeshSettings& s) {
  if (s.advertise) return *s.advertise;
  asio::ip::address ip = s.listen.address();
  if (ip.is_unspecified())
    if (auto probed = probe_local_ip()) ip = *probed;
  return endpoint_text(ip, s.listen.port());
}

// The addresses the Raft store knows of: the snapshot's members, then in log order the
// commands that set an address.
std::map<MemberId, std::string> addresses_of(const StoredRaft& stored) {
  std::map<MemberId, std::string> out;
  if (stored.snapshot && !stored.snapshot->data.empty())
    if (auto state = decode_cluster_state(stored.snapshot->data))
      for (const auto& [id, m] : state->members) out[id] = m.mesh_addr;
  // Later entries overwrite earlier ones and the snapshot, so a member that joined at A and was
  // updated to B ends up with B. Nothing is erased, and a command that cannot be decoded is passed
  // over.
  for (const Entry& e : stored.entries) {
    if (e.data.kind != Data::Kind::Command) continue;
    auto prop = decode_proposal(e.data.command);
    if (!prop) continue;
    if (auto* init = std::get_if<Command::Init>(&prop->cmd.value)) out[init->first.id] = init->first.mesh_addr;
    else if (auto* join = std::get_if<Command::Join>(&prop->cmd.value)) out[join->member.id] = join->member.mesh_addr;
    else if (auto* up = std::get_if<Command::Update>(&prop->cmd.value)) out[up->id] = up->mesh_addr;
  }
  return out;
}

// The time in the name keeps a second removal from overwriting the files of the first: "x" at time
// 5 becomes "x.removed-5".
std::string removed_name(std::string_view file, std::uint64_t t) {
  return std::string(file) + ".removed-" + std::to_string(t);
}

}  // namespace

// ---- small shared operations ------------------------------------------------------------------

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  fill_random(&v, sizeof v);
  return v;
}

// The shift leaves 53 bits, so an id survives a trip through a double, as in many JSON readers,
// without rounding. Setting the lowest bit rules out zero: a raw value of 0 gives 1, and 4096
// gives 2, then 3.
MemberId new_member_id() { return (random_u64() >> 11) | 1; }

// Gives two digits for each byte, so random_hex(8) is 16 characters long.
std::string random_hex(std::size_t n_bytes) {
  std::string raw(n_bytes, '\0');
  fill_random(raw.data(), raw.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n_bytes);
  // The bytes are read as unsigned: a signed char from 0x80 up would turn into a negative index
  // into kHex.
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Wall-clock time, so it can jump when the clock is set. A clock before 1970 gives 0 and not a
// huge unsigned number.
std::uint64_t now_ms() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// An IPv6 address has colons of its own, so it is bracketed to keep the port apart, the form
// connect_member expects.
std::string endpoint_text(const asio::ip::address& ip, std::uint16_t port) {
  if (ip.is_v6()) return "[" + ip.to_string() + "]:" + std::to_string(port);
  return ip.to_string() + ":" + std::to_string(port);
}

std::string member_text(MemberId id) { return std::to_string(id); }

// ---- start --------------------------------------------------------------------------------------

Node::Node(Private, Identity identity, MeshSettings settings, NodeRuntime runtime, HealthSampler health)
    : runtime_(std::move(runtime)),
      identity_(std::move(identity)),
      settings_(std::move(settings)),
      health_source_(std::move(health)),
      stop_signal_(std::make_shared<StopWatchers>()) {}

// The driver thread holds a reference to the node, so the last one may go on that very thread,
// which cannot join itself. Destroying a thread object that is still joinable would end the
// process, hence the detach.
Node::~Node() {
  if (driver_thread_.joinable()) driver_thread_.detach();
}

// Everything that can fail without side effects comes first: both TLS contexts, then the bind. An
// error up to there leaves nothing running.
std::expected<std::shared_ptr<Node>, std::string> Node::start(Identity identity, MeshSettings settings, Raft raft,
                                                              std::shared_ptr<vellistor::Store> store,
                                                              NodeRuntime runtime, HealthSampler health,
                                                              std::optional<Command> first_command) {
  auto client = mesh_client_tls(identity);
  if (!client) return std::unexpected(client.error());
  auto server = mesh_server_tls(identity);
  if (!server) return std::unexpected(server.error());

  // Copied now, because settings is moved into the node on the next statement.
  const asio::ip::tcp::endpoint listen = settings.listen;
  auto node = std::make_shared<Node>(Private{}, std::move(identity), std::move(settings), std::move(runtime),
                                     std::move(health));
  node->client_tls_ = *client;
  node->server_tls_ = *server;
  node->driver_tx_ = std::make_shared<Inbox>();
  // The view is filled without view_mu_ because no task or thread has the node yet. It has to
  // happen here, as raft is moved into the driver thread below.
  node->view_.leader = raft.leader();
  node->view_.term = raft.term();
  node->view_.voters = raft.config().voters;
  node->view_.learners = raft.config().learners;
  node->view_.role = raft.role();

  auto acceptor = bind_listener(node->runtime_, listen);
  if (!acceptor) return std::unexpected(acceptor.error());
  boost::system::error_code ec;
  // The port really bound, which differs from the setting when that asks for port 0.
  node->listen_port_ = (*acceptor)->local_endpoint(ec).port();

  spawn(asio::make_strand(node->runtime_.executor), NodeInternals::accept_loop(node, *acceptor));
  spawn(asio::make_strand(node->runtime_.executor), NodeInternals::broadcast_health(node));

  try {
    // The thread takes over the Raft state and the store, and its reference keeps the node alive
    // for as long as the driver runs.
    node->driver_thread_ = std::thread([node, raft = std::move(raft), store = std::move(store),
                                        first = std::move(first_command)]() mutable {
      // Linux allows 15 characters in a thread name and refuses a longer one.
      pthread_setname_np(pthread_self(), "tarvik-mesh");
      NodeInternals::run_driver(std::move(node), std::move(raft), std::move(store), std::move(first));
    });
  } catch (const std::system_error& e) {
    // The accept and health loops are already spawned and hold the node. The flag is set before
    // the signal, so that a loop woken by it sees the flag and ends.
    node->stopped_ = true;
    node->stop_signal_->fire();
    return std::unexpected(std::string(e.what()));
  }
  return node;
}

std::expected<std::shared_ptr<Node>, std::string> Node::open(MeshSettings settings, NodeRuntime runtime,
                                                             HealthSampler health) {
  auto identity = read_identity(settings.data_dir);
  if (!identity) return std::unexpected("this server is not in a cluster");
  auto opened = open_raft_store((settings.data_dir / kRaftStoreFile).string());
  if (!opened) return std::unexpected(opened.error());
  auto store = std::make_shared<vellistor::Store>(std::move(*opened));
  auto fresh = raft_store_is_empty(*store);
  if (!fresh) return std::unexpected(fresh.error());

  std::map<MemberId, std::string> addresses;
  std::optional<Raft> raft;
  if (*fresh) {
    // Joined, and no leader has reached this member yet: it waits for one.
    raft.emplace(Raft::bootstrap(identity->nodeId, Config{}, random_u64()));
  } else {
    auto stored = load_raft_state(*store);
    if (!stored) return std::unexpected(stored.error());
    // Read before the next line moves the stored state into the Raft.
    addresses = addresses_of(*stored);
    raft.emplace(Raft::restore(identity->nodeId, std::move(*stored), random_u64()));
  }
  // A new public address, or an API address given to serve (a member that joined without one,
  // or moved), is asked for; the announcement finds out whether the cluster holds it already.
  std::optional<std::string> announce;
  // A changed advertised address wins; with an API address alone, the mesh address already held is
  // announced again; with neither, nothing is. This is settled before identity and settings are
  // moved into start.
  if (settings.advertise && *settings.advertise != identity->meshAddr) announce = settings.advertise;
  else if (settings.api_url) announce = identity->meshAddr;
  auto node = Node::start(std::move(*identity), std::move(settings), std::move(*raft), std::move(store),
                          std::move(runtime), std::move(health), std::nullopt);
  if (!node) return node;
  // The node's loops are running by now, which is why set_addresses locks. A frame sent before
  // this point to a member known only from these addresses is dropped.
  NodeInternals::set_addresses(**node, std::move(addresses));
  if (announce) spawn(asio::make_strand((*node)->runtime_.executor), NodeInternals::announce_address(*node, *announce));
  return node;
}

void NodeInternals::set_addresses(Node& n, std::map<MemberId, std::string> a) {
  std::unique_lock lock(n.addresses_mu_);
  n.addresses_ = std::move(a);
}

std::expected<std::shared_ptr<Node>, std::string> create_cluster(MeshSettings settings, NodeRuntime runtime,
                                                                 HealthSampler health) {
  // Two first invitations at once must make one cluster: the second finds the identity.
  static std::mutex creating;
  std::lock_guard lock(creating);
  if (read_identity(settings.data_dir)) return std::unexpected("this server is already in a cluster");

  const MemberId id = new_member_id();
  const std::string cluster_id = random_hex(8);
  auto ca = make_cluster_ca(cluster_id);
  if (!ca) return std::unexpected(ca.error());
  auto cert = sign_node_cert(*ca, id);
  if (!cert) return std::unexpected(cert.error());
  auto fingerprint = cert_sha256(cert->cert_pem);
  if (!fingerprint) return std::unexpected(fingerprint.error());

  Identity identity;
  identity.nodeId = id;
  identity.clusterId = cluster_id;
  identity.caCertPem = ca->cert_pem;
  identity.cert = *cert;
  identity.meshAddr = choose_mesh_addr(settings);

  // The fingerprint is what the listener later matches a caller's certificate against to find this
  // member.
  Member first{id, settings.name, identity.meshAddr, settings.api_url, settings.version, now_ms(), *fingerprint};

  const std::filesystem::path store_path = settings.data_dir / kRaftStoreFile;
  const std::filesystem::path identity_path = settings.data_dir / kIdentityFile;
  std::error_code ec;
  // A store left by an earlier attempt that failed before its identity was written.
  std::filesystem::remove(store_path, ec);

  auto opened = open_raft_store(store_path.string());
  if (!opened) return std::unexpected(opened.error());
  auto store = std::make_shared<vellistor::Store>(std::move(*opened));

  // The single-voter membership and the Init entry are made durable before the identity file
  // exists: an identity always comes with a store that can elect this member and create the
  // cluster, whatever happens between the two writes.
  Raft boot = Raft::bootstrap(id, Config{{id}, {}}, random_u64());
  // The only voter needs no answer from others, so ticking alone brings it to an election. Each
  // step is saved before the next tick, and the bound turns an election that never comes into an
  // error instead of a hang.
  for (int i = 0; i < 1000 && boot.role() != RaftRole::Leader; ++i) {
    boot.tick();
    Ready r = boot.ready();
    if (auto saved = save_raft_state(*store, r); !saved) return std::unexpected(saved.error());
  }
  if (boot.role() != RaftRole::Leader) return std::unexpected("this server could not lead its own cluster");
  Proposal init{random_u64(), Command{Command::Init{cluster_id, *ca, first}}};
  std::string bytes;
  init.serialize(bytes);
  if (auto p = boot.propose(Data::make_command(std::move(bytes))); !p) return std::unexpected(p.error().to_string());
  // One proposal can take several rounds of output, so the loop saves until nothing is left.
  for (;;) {
    Ready r = boot.ready();
    if (r.empty()) break;
    if (auto saved = save_raft_state(*store, r); !saved) return std::unexpected(saved.error());
  }
  // The member runs on what is read back from the store, not on boot, so its first start follows
  // the same path as a later one through open.
  auto stored = load_raft_state(*store);
  if (!stored) return std::unexpected(stored.error());
  Raft raft = Raft::restore(id, std::move(*stored), random_u64());

  // The identity goes first, the reverse of the order of writing, so a crash between the two
  // removals still leaves no identity without its store. This handle on the store is let go before
  // its file is removed.
  auto undo = [&] {
    store.reset();
    std::filesystem::remove(identity_path, ec);
    std::filesystem::remove(store_path, ec);
  };
  if (auto w = write_identity(identity, settings.data_dir); !w) {
    undo();
    return std::unexpected(w.error());
  }
  // Identity and store are passed as copies: undo and the address set below still use them.
  auto node = Node::start(identity, std::move(settings), std::move(raft), store, std::move(runtime),
                          std::move(health), std::nullopt);
  if (!node) {
    undo();
    return node;
  }
  NodeInternals::set_addresses(**node, {{id, identity.meshAddr}});
  return node;
}

// ---- sending -------------------------------------------------------------------------------------

std::optional<std::string> Node::mesh_addr_of(MemberId id) const {
  // The applied cluster state is asked first, then the addresses found in the store at start.
  // view_mu_ is held throughout and addresses_mu_ is taken inside it, so code that needs both must
  // lock in that order.
  std::shared_lock view(view_mu_);
  if (auto it = view_.state.members.find(id); it != view_.state.members.end()) return it->second.mesh_addr;
  {
    std::shared_lock lock(addresses_mu_);
    if (auto it = addresses_.find(id); it != addresses_.end()) return it->second;
  }
  // The seeds count only while no cluster state has arrived. Later, an id missing from the state
  // is not looked up among them.
  if (view_.state.members.empty())
    if (auto it = identity_.seeds.find(id); it != identity_.seeds.end()) return it->second;
  return std::nullopt;
}

std::string Node::mesh_addr() const { return mesh_addr_of(identity_.nodeId).value_or(identity_.meshAddr); }

// Success means queued at best, not delivered: a frame to this member itself, to one without a
// known address, or after the stop is quietly dropped. The one error reported is a frame over the
// size limit.
std::expected<void, std::string> Node::send(MemberId to, const Frame& frame) {
  if (to == identity_.nodeId) return {};
  auto addr = mesh_addr_of(to);
  if (!addr) return {};
  std::shared_ptr<FrameQueue> queue;
  {
    std::lock_guard lock(links_mu_);
    // Checked under links_mu_ because the end sets stopped_ before it clears the links under the
    // same lock. Either this send sees the flag, or its new link is there to be closed.
    if (stopped_.load()) return {};
    auto it = links_.find(to);
    // A link is replaced when the member's address has changed or its queue was closed. Closing
    // the old queue tells whoever still works on it to stop.
    if (it != links_.end() && (it->second.addr != *addr || it->second.queue->is_closed())) {
      it->second.queue->close();
      links_.erase(it);
      it = links_.end();
    }
    if (it == links_.end()) {
      auto q = std::make_shared<FrameQueue>(NodeInternals::connection_strand(*this), settings_.limits.frame_limit);
      it = links_.emplace(to, PeerLink{*addr, q}).first;
      spawn(q->strand(), NodeInternals::dial_member(shared_from_this(), to, *addr, q));
    }
    // The queue is kept by a copied pointer, so the push below runs outside links_mu_ and sends to
    // other members do not wait for it.
    queue = it->second.queue;
  }
  std::size_t size = 0;
  if (queue->push(frame, &size) == FrameQueue::Pushed::too_large)
    return std::unexpected(over_frame_limit_text("the " + std::string(frame_name(frame)) + " to server " + member_text(to),
                                                 size, queue->limit()));
  return {};
}

// ---- the end -------------------------------------------------------------------------------------

void NodeInternals::end_links_and_calls(Node& n) {
  {
    // Callers set stopped_ before this, or a send running beside it could open a link again after
    // the clear.
    std::lock_guard lock(n.links_mu_);
    for (auto& [id, link] : n.links_) link.queue->close();
    n.links_.clear();
  }
  {
    std::lock_guard lock(n.channels_mu_);
    n.channels_.clear();
  }
  std::map<std::uint64_t, std::shared_ptr<OneShot<CallOutcome>>> calls;
  {
    std::lock_guard lock(n.pending_calls_mu_);
    // Taken out under the lock and closed after it, so that whatever close wakes cannot block on
    // pending_calls_mu_.
    calls.swap(n.pending_calls_);
  }
  for (auto& [id, reply] : calls) reply->close();
}

void Node::handle_removed() {
  // Only the first call does the work; one that comes later, or at the same time, returns at once.
  if (removing_.exchange(true)) return;
  stopped_ = true;
  if (auto in = NodeInternals::inbox(*this)) in->push(StopMsg{});
  stop_signal_->fire();
  NodeInternals::end_links_and_calls(*this);
  // One time for both files, so that the identity and store set aside together carry the same
  // suffix.
  const std::uint64_t t = now_ms();
  const std::filesystem::path dir = settings_.data_dir;
  std::error_code ec;
  {
    // Only once the identity is gone does the member say it stands outside: one restarted on
    // that word must not come back as a member.
    std::lock_guard lock(identity_file_mu_);
    std::filesystem::rename(dir / kIdentityFile, dir / removed_name(kIdentityFile, t), ec);
    // Undone by a power loss, the rename would bring the member back at its next start.
    if (!ec) (void)vellistor::sync_folder(dir);
    removed_ = true;
  }
  // The driver may still hold the store open for a moment.
  std::thread([dir, t] {
    // Up to 50 tries, 100 ms apart, so about five seconds. It ends early when the file is renamed
    // or is no longer there. The folder and time are captured by value because this detached
    // thread may outlive the node.
    for (int attempt = 0; attempt < 50; ++attempt) {
      std::error_code e;
      if (!std::filesystem::exists(dir / kRaftStoreFile, e)) return;
      std::filesystem::rename(dir / kRaftStoreFile, dir / removed_name(kRaftStoreFile, t), e);
      if (!e) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }).detach();
}

// Unlike a removal, this leaves the identity and store in place, so open can bring the member
// back.
void Node::shutdown() {
  stopped_ = true;
  if (auto in = NodeInternals::inbox(*this)) in->push(StopMsg{});
  stop_signal_->fire();
  NodeInternals::end_links_and_calls(*this);
  // Waits for the driver to finish, except when called on the driver thread, where a join would
  // wait for itself. Once joined, the thread is no longer joinable, so a later call passes over
  // this.
  if (driver_thread_.joinable() && driver_thread_.get_id() != std::this_thread::get_id()) driver_thread_.join();
}

}  // namespace tarvik::mesh
