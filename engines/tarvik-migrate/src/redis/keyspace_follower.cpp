/*
 * Gathers the keys touched at several Redis primaries into one set, using keyspace notifications.
 * start subscribes one connection per target and gives each to its own thread, which blocks in
 * read_reply; take swaps the set out under the mutex. stop raises `stopping`, shuts the sockets
 * down to wake the readers, and then joins them. A read that fails without `stopping` sets `lost`,
 * after which that target's changes are no longer collected.
 */
#include "redis/keyspace_follower.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace tarvik::inline migrate {
namespace {

void follow_keyspace_events(RedisConn conn, std::shared_ptr<FollowerShared> shared) {
  for (;;) {
    auto m = conn.read_reply();
    if (!m) {
      if (!shared->stopping) shared->lost = true;
      return;
    }
    if (!m->is_array() || m->elements.size() < 3) continue;
    const auto& kind = m->elements[0];
    const auto& channel = m->elements[2];
    if (!kind.is_bulk() || kind.text != "pmessage" || !channel.is_bulk()) continue;
    auto key = keyspace_channel_key(channel.text);
    if (!key) continue;
    std::lock_guard lock(shared->mutex);
    shared->changed.insert(std::move(*key));
  }
}

}  // namespace

std::optional<ChangedKey> keyspace_channel_key(std::string_view channel) {
  constexpr std::string_view head = "__keyspace@";
  if (channel.size() <= 10 || !channel.starts_with(head)) return std::nullopt;
  const std::string_view rest = channel.substr(head.size());
  // The first "__:" ends the database number, so a key may contain the same characters:
  // "__keyspace@3__:a__:b" gives database 3 and key "a__:b".
  const auto sep = rest.find("__:");
  if (sep == std::string_view::npos) return std::nullopt;
  auto db = parse_u64(rest.substr(0, sep), 0xFFFFFFFFu);
  if (!db) return std::nullopt;
  return ChangedKey{static_cast<std::uint32_t>(*db), RedisBytes(rest.substr(sep + 3))};
}

std::expected<std::unique_ptr<KeyspaceFollower>, std::string> KeyspaceFollower::start(const std::vector<RedisUrl>& targets) {
  std::unique_ptr<KeyspaceFollower> f(new KeyspaceFollower());
  for (const auto& target : targets) {
    auto conn = RedisConn::connect(target);
    if (!conn) {
      f->stop();
      return std::unexpected(conn.error());
    }
    auto sent = conn->send({"PSUBSCRIBE", "__keyspace@*__:*"});
    auto confirm = sent ? conn->read_reply() : std::expected<RedisReply, std::string>(std::unexpected(sent.error()));
    if (!confirm) {
      f->stop();
      return std::unexpected(confirm.error());
    }
    if (!confirm->is_array() || confirm->elements.empty() || !confirm->elements[0].is_bulk() ||
        confirm->elements[0].text != "psubscribe") {
      f->stop();
      return std::unexpected(target.host + ": PSUBSCRIBE answered " + describe_reply(*confirm));
    }
    // A quiet source may send nothing for hours; with the usual read limit that silence would be
    // taken for a lost connection.
    conn->wait_without_limit();
    auto sock = conn->clone_socket();
    if (!sock) {
      f->stop();
      return std::unexpected(sock.error());
    }
    // This duplicate descriptor stays valid after the connection moves into its thread, so stop
    // can still reach the socket.
    f->sockets_.push_back(*sock);
    try {
      f->threads_.emplace_back(follow_keyspace_events, std::move(*conn), f->shared_);
    } catch (const std::system_error&) {
      f->stop();
      return std::unexpected("failed to spawn thread");
    }
  }
  return f;
}

void KeyspaceFollower::stop() {
  // Set before the shutdown, or the woken readers would report a loss. The lists are emptied at
  // the end, so the destructor may run stop again after an explicit call.
  shared_->stopping = true;
  for (const int s : sockets_) ::shutdown(s, SHUT_RDWR);
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  for (const int s : sockets_) ::close(s);
  sockets_.clear();
}

KeyspaceFollower::~KeyspaceFollower() { stop(); }

std::set<ChangedKey> KeyspaceFollower::take() {
  std::lock_guard lock(shared_->mutex);
  return std::exchange(shared_->changed, {});
}

}  // namespace tarvik::migrate
