#pragma once

// One server's membership of a cluster: its identity, the driver thread that owns its Raft
// state, its mesh listener and dialed links, and the operations the rest of the server uses
// (propose a command, call another member, read the cluster state and its status).
//
// Threads and tasks: the driver thread "tarvik-mesh" alone owns the Raft state and writes the
// published view; the runtime's executor runs the accept loop, one task per accepted
// connection and one per dialed member, and the health task; calls arriving from members run
// on the server's blocking pool. Every lock of the node is held for one map operation or one
// copy; the view's read lock may be held while `health_mu_` or the address map's read lock is
// taken, never the other way round.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "tarvik-mesh/frame.hpp"
#include "tarvik-mesh/join_records.hpp"
#include "tarvik-mesh/raft/raft.hpp"
#include "tarvik-mesh/state/cluster_state.hpp"
#include "vellistor/store.hpp"

namespace tarvik::mesh {

namespace asio = boost::asio;

inline constexpr std::string_view kMeshVersion = "0.2.9";
inline constexpr std::string_view kIdentityFile = "mesh-identity.json";
inline constexpr std::string_view kRaftStoreFile = "mesh.vell";

// The largest frame body a member writes or reads on a bound link. A frame over it is refused
// where it is made: its sender gets the failure, and the link carries on with the frames after.
inline constexpr std::uint32_t kFrameLimit = 16'777'216;
// Every refusal of an oversized frame says this, whichever frame it was, so that a caller can
// tell it from a failure of the link (it will fail the same way however often it is tried).
inline constexpr std::string_view kOverFrameLimit = "over the mesh's frame limit";
// "<what> is <size> bytes as a frame, over the mesh's frame limit of <limit> bytes"
std::string over_frame_limit_text(std::string_view what, std::size_t size, std::uint32_t limit);
inline bool is_over_frame_limit(std::string_view failure) {
  return failure.find(kOverFrameLimit) != std::string_view::npos;
}

// A call's failures after its request went out: the member may have acted on it all the same,
// so the caller cannot say it was not carried out. "server <id> did not answer within <n> s",
// "server <id> stopped answering[ (...)]", when this member stopped while the call waited
// "server <id> had not answered when the mesh stopped", and when its caller gave up the wait
// "server <id> had not answered when its caller stopped waiting".
inline constexpr std::string_view kUnansweredAtStop = " had not answered when the mesh stopped";
inline constexpr std::string_view kUnansweredAtCallerStop = " had not answered when its caller stopped waiting";
inline bool is_sent_without_answer(std::string_view failure) {
  return failure.find(" did not answer within ") != std::string_view::npos ||
         failure.find(" stopped answering") != std::string_view::npos ||
         failure.find(kUnansweredAtStop) != std::string_view::npos ||
         failure.find(kUnansweredAtCallerStop) != std::string_view::npos;
}
// A call whose caller had given up before anything was sent.
inline constexpr std::string_view kCallerStoppedBeforeSending = "the call was given up before it was sent";

// What an accepted connection may do before it is bound to a member by `Hello`, or has sent
// its one `Join`. A caller that never finishes its handshake, never speaks, or sends a frame
// meant to fill memory is closed instead of holding the member's resources; members and joining
// servers stay far inside these bounds.
struct MeshLimits {
  std::uint32_t frame_limit = kFrameLimit;         // bound connections and dialed links
  std::uint32_t unbound_frame_limit = 64 * 1024;   // before Hello or Join (a JoinRequest is small)
  std::chrono::milliseconds handshake_timeout{10'000};
  std::chrono::milliseconds unbound_read_deadline{10'000};  // for each frame before binding
  std::chrono::milliseconds join_answer_deadline{25'000};   // after a Join: the answer is ours to write
  std::size_t max_unbound_connections = 64;
  // Of those, what one address may hold: a caller flooding from one place leaves room for the
  // members and joining servers elsewhere.
  std::size_t max_unbound_per_address = 16;
};

struct MeshSettings {
  std::filesystem::path data_dir;
  std::string version{kMeshVersion};
  std::string name;
  std::optional<std::string> advertise;
  std::optional<std::string> api_url;
  asio::ip::tcp::endpoint listen;
  MeshLimits limits;
};

// What the node needs of the server's runtime: the executor its tasks run on, and a pool for
// work that may block (calls from other members run their handler there).
struct NodeRuntime {
  asio::any_io_executor executor;
  std::function<void(std::function<void()>)> run_blocking;
  // Where each new mesh connection runs, its TLS work and frame coding included, so that the
  // links to several members need not share one thread. None: on `executor`.
  std::function<asio::any_io_executor()> connection_executor = {};
};

using HealthSampler = std::function<Health()>;
using CallOutcome = std::expected<std::string, std::string>;
// (calling member, request bytes) -> reply bytes or a failure text; may run on several threads.
using CallHandler = std::function<CallOutcome(MemberId, std::string_view)>;
// (calling member, request bytes) -> the answer when it can be given without blocking, or
// none to leave the request to the CallHandler on the blocking pool. It runs on the thread
// that reads the caller's connection, which every later frame of that caller waits on, so it
// takes no lock that may be held long and waits for nothing; its answer must be the one the
// CallHandler would give.
using AtOnceCallHandler = std::function<std::optional<CallOutcome>(MemberId, std::string_view)>;

struct ClusterView {
  std::optional<MemberId> leader;
  ClusterState state;
  std::uint64_t term = 0;
  MemberSet voters;
  MemberSet learners;
  std::map<MemberId, std::uint64_t> matched;
  std::uint64_t commit_index = 0;
  std::uint64_t last_index = 0;
  bool change_pending = false;
  RaftRole role = RaftRole::Follower;
  // This member has applied everything its leader had committed when the two first spoke
  // since this process started (a leader: once an entry of its own term is committed). Until
  // then the state is what the member's own files held, which may be well behind the cluster.
  bool caught_up = false;
  // Grows each time the member finds itself level with its leader's commit again.
  std::uint64_t synced = 0;
};

struct MemberStatus {
  Member member;
  std::string role;  // "leader", "voter", "learner", "joining", "draining"
  bool online = false;
  std::optional<std::uint64_t> last_seen_ms;
  std::optional<Health> health;
  std::optional<std::uint64_t> matched;
};

struct ClusterStatus {
  std::string cluster_id;
  MemberId me = 0;
  std::optional<MemberId> leader;
  std::uint64_t term = 0;
  std::vector<MemberStatus> members;
  std::uint64_t invitations = 0;
  std::uint64_t commit_index = 0;
  std::uint64_t last_index = 0;
  bool change_pending = false;
  // The name of each id, or the id in decimal when no member has it.
  std::vector<std::string> member_names(const std::vector<MemberId>& ids) const;
};

namespace node_detail {
class Inbox;
class FrameQueue;
class CallChannel;
template <class T>
class OneShot;
struct StopWatchers;
}  // namespace node_detail

using ProposeOneShot = node_detail::OneShot<Outcome>;

class Node : public std::enable_shared_from_this<Node> {
 public:
  struct Private;  // construction only through start()

  // The member of this data directory, from its identity file and its Raft store. A public
  // address in the settings other than the identity's is announced to the cluster (an Update
  // through the leader) and, once applied, recorded in the identity file.
  static std::expected<std::shared_ptr<Node>, std::string> open(MeshSettings settings, NodeRuntime runtime,
                                                                HealthSampler health);
  static std::expected<std::shared_ptr<Node>, std::string> start(Identity identity, MeshSettings settings, Raft raft,
                                                                 std::shared_ptr<vellistor::Store> store,
                                                                 NodeRuntime runtime, HealthSampler health,
                                                                 std::optional<Command> first_command);
  Node(Private, Identity identity, MeshSettings settings, NodeRuntime runtime, HealthSampler health);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Queues the frame on the dialed link to `to`; never waits. Frames to itself or to a member
  // without a known address are dropped. A frame over the frame limit is refused and never
  // written: the failure names the limit.
  std::expected<void, std::string> send(MemberId to, const Frame& frame);
  std::optional<std::string> mesh_addr_of(MemberId id) const;
  // This member's address as the cluster records it; its identity's until the state names it.
  std::string mesh_addr() const;
  // This server was removed from the cluster: stop, and rename the identity and the Raft store.
  void handle_removed();
  // Stops the member without leaving the cluster (server shutdown): the driver thread is
  // joined, the listener and every link closed; the files stay.
  void shutdown();

  // Proposals: done once the leader has applied the command, or a failure text.
  asio::awaitable<Outcome> propose(Command cmd);
  asio::awaitable<Outcome> propose_with_rid(std::uint64_t rid, Command cmd);
  // Calls: blocks the calling thread, so run it on the blocking pool or a thread of its own.
  // A request too large for one frame fails at once, with the text of is_over_frame_limit.
  // A stop of `stop` (the caller's statement cancelled, say) ends the wait at once: with
  // kCallerStoppedBeforeSending when nothing went out, else with a sent-without-answer failure.
  CallOutcome call(MemberId to, std::string_view request, std::chrono::milliseconds limit, std::stop_token stop = {});
  void set_call_handler(CallHandler handler, AtOnceCallHandler at_once = {});
  void set_on_change(std::function<void()> hook);

  // Queries: copies taken under the view's read lock.
  ClusterState cluster_state() const;
  // The members' mesh addresses and the cluster's id, without a copy of the rest of the state
  // (whose open invitations may be many).
  std::pair<std::vector<std::string>, std::string> member_addresses() const;
  std::optional<SpreadDb> spread_db(std::string_view name) const;
  std::vector<std::string> spread_names() const;
  // Every spread layout with the commit index of the view that holds them, read together,
  // again without the rest of the state.
  std::pair<std::map<std::string, SpreadDb>, std::uint64_t> spread_layouts() const;
  std::vector<MemberId> member_ids() const;
  // The names of the members among `ids`, in their order; none for one not in the cluster.
  std::vector<std::optional<std::string>> member_names(const std::vector<MemberId>& ids) const;
  bool invite_is_open(std::string_view token) const;
  bool is_online(MemberId id) const;
  // When the member's current process started, by its own health reports (milliseconds of this
  // server's clock; none before the first report). A later value means it restarted.
  std::optional<std::uint64_t> started_ms(MemberId id) const;
  // How many opened call channels to the member wait idle for this server's next calls.
  std::size_t idle_call_channels(MemberId id) const;
  bool caught_up() const;
  // How many times this member has been level with its leader's commit; none on a caught-up
  // leader, which is level always. A later, larger mark means that everything committed
  // before the first reading has been applied here.
  std::optional<std::uint64_t> sync_mark() const;
  ClusterStatus status() const;
  ClusterView view() const;
  bool is_removed() const { return removed_.load(); }
  bool is_stopped() const { return stopped_.load(); }
  MemberId id() const { return identity_.nodeId; }
  const Identity& identity() const { return identity_; }
  const MeshSettings& settings() const { return settings_; }
  const NodeRuntime& runtime() const { return runtime_; }
  // The port the listener is bound to (the listen port, or the one the system chose for 0).
  std::uint16_t listen_port() const { return listen_port_; }

  // ---- used by the node's own tasks --------------------------------------------------------
  struct Inbound;
  void handle_frame(std::optional<MemberId> peer, Frame frame, const Inbound* inbound);
  asio::awaitable<void> answer_proposal(MemberId from, std::uint64_t id, Proposal prop);
  asio::awaitable<void> handle_join(JoinRequest req, asio::ip::tcp::endpoint remote,
                                    std::shared_ptr<node_detail::FrameQueue> replies);
  // Answers on `replies`, the connection the call came by, while it is open; else over this
  // member's own link to the caller.
  void serve_call(MemberId from, std::uint64_t id, std::string body, std::shared_ptr<const CallHandler> handler,
                  std::shared_ptr<node_detail::FrameQueue> replies);
  // Answers a call on the connection it came by, when the at-once handler can; false when the
  // call is left to serve_call.
  bool serve_call_at_once(const Inbound& inbound, MemberId from, std::uint64_t id, const std::string& body,
                          const AtOnceCallHandler& at_once);
  void forget_forwarded(std::uint64_t request_id);

 private:
  friend struct NodeInternals;

  // Fields fixed for the member's life.
  NodeRuntime runtime_;
  Identity identity_;
  MeshSettings settings_;
  HealthSampler health_source_;
  std::shared_ptr<asio::ssl::context> client_tls_;
  std::shared_ptr<asio::ssl::context> server_tls_;
  std::uint16_t listen_port_ = 0;

  std::shared_ptr<node_detail::StopWatchers> stop_signal_;
  mutable std::mutex driver_mu_;
  std::shared_ptr<node_detail::Inbox> driver_tx_;
  std::thread driver_thread_;

  mutable std::shared_mutex view_mu_;
  ClusterView view_;

  struct PeerLink {
    std::string addr;
    std::shared_ptr<node_detail::FrameQueue> queue;
  };
  mutable std::mutex links_mu_;
  std::map<MemberId, PeerLink> links_;

  mutable std::mutex health_mu_;
  std::map<MemberId, std::pair<std::uint64_t, Health>> health_;
  std::map<MemberId, std::uint64_t> started_;  // by health_mu_: arrival less uptime

  mutable std::mutex forwarded_mu_;
  std::map<std::uint64_t, std::shared_ptr<ProposeOneShot>> forwarded_;

  std::atomic<std::uint64_t> next_request_id_{1};

  mutable std::shared_mutex addresses_mu_;
  std::map<MemberId, std::string> addresses_;

  mutable std::shared_mutex call_handler_mu_;
  std::shared_ptr<const CallHandler> call_handler_;
  std::shared_ptr<const AtOnceCallHandler> at_once_handler_;
  mutable std::shared_mutex on_change_mu_;
  std::shared_ptr<const std::function<void()>> on_change_;

  mutable std::mutex pending_calls_mu_;
  std::map<std::uint64_t, std::shared_ptr<node_detail::OneShot<CallOutcome>>> pending_calls_;

  // The call channels kept between calls, by member: a caller takes an idle one, or has one
  // opened for the calls after it while the member is online, and gives it back after a clean
  // answer.
  struct ChannelPool {
    std::string addr;
    std::vector<std::shared_ptr<node_detail::CallChannel>> idle;
    std::size_t opening = 0;
    std::chrono::steady_clock::time_point no_new_until{};
  };
  std::shared_ptr<node_detail::CallChannel> take_channel(MemberId to);
  void open_channel(MemberId to, const std::string& address);
  void give_back_channel(MemberId to, std::shared_ptr<node_detail::CallChannel> channel);
  mutable std::mutex channels_mu_;
  std::map<MemberId, ChannelPool> channels_;

  std::atomic<bool> stopped_{false};
  std::atomic<bool> removing_{false};
  std::atomic<bool> removed_{false};
  // Held across the removal's renaming of the identity file and across a rewrite of it, so
  // that a removed member never writes its identity back.
  std::mutex identity_file_mu_;
  std::atomic<std::size_t> unbound_connections_{0};
  std::mutex unbound_by_address_mu_;
  std::map<std::string, std::size_t> unbound_by_address_;
};

// A cluster of one, made by the first invitation on a server that is in no cluster. Serialised
// process-wide: two first invitations at once make one cluster, the second is refused.
std::expected<std::shared_ptr<Node>, std::string> create_cluster(MeshSettings settings, NodeRuntime runtime,
                                                                 HealthSampler health);

std::optional<Identity> read_identity(const std::filesystem::path& data_dir);
// Written owner-only (0600), through a temporary file of the same mode that is renamed over it.
std::expected<void, std::string> write_identity(const Identity& identity, const std::filesystem::path& data_dir);
bool is_member(const std::filesystem::path& data_dir);

MemberId new_member_id();
std::string random_hex(std::size_t n_bytes);
std::uint64_t random_u64();
std::uint64_t now_ms();
// "host:port", the IPv6 host in brackets.
std::string endpoint_text(const asio::ip::address& ip, std::uint16_t port);
// A member id in logs and messages: decimal, as the API writes it, so that an id copied from
// either reads the same in a command.
std::string member_text(MemberId id);

// The newcomer's side of joining: asks the members the invitation names, following the
// leader's address, and on a grant from the invitation's cluster stores the identity.
asio::awaitable<std::expected<Identity, std::string>> join_cluster(std::string invitation_text,
                                                                   MeshSettings settings);

}  // namespace tarvik::mesh
