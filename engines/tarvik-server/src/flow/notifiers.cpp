/*
 * Hands out receivers on a per-database wake-up signal and ties that signal to the engine's own
 * notifications. The registry attaches a listener when it meets a new source, and the two
 * functions at the end supply the listener for commits and for stream appends.
 */
#include "flow/notifiers.hpp"

#include "runtime/app_state.hpp"
#include "tarvik-storage/database.hpp"
#include "tarvik-stream/kafka/connection.hpp"
#include "tarvik-stream/log.hpp"

namespace tarvik::server {

boost::asio::awaitable<bool> NotifierReceiver::wait(std::chrono::steady_clock::time_point deadline) const {
  co_return co_await stream::detail::wait_signal(notifier, seen, deadline);
}

NotifierReceiver NotifierRegistry::receiver(const std::string& database, const std::shared_ptr<const void>& source,
                                            const Attach& attach) {
  std::lock_guard lock(mu_);
  Entry& entry = entries_[database];
  // Compares ownership, not addresses: a database reopened at the same address as a closed one
  // still counts as new. An entry's first use differs too, as its source is empty.
  const bool same = !entry.source.owner_before(source) && !source.owner_before(entry.source);
  if (!same || entry.source.expired()) {
    attach(entry.sender);
    entry.source = source;
  }
  return NotifierReceiver{entry.sender, entry.sender->generation()};
}

NotifierReceiver change_notifier_for(AppState& state, const std::string& database,
                                     const std::shared_ptr<Database>& db) {
  // A raw pointer is enough because attach runs inside this call, while db is held.
  Database* hub_owner = db.get();
  return state.change_notifiers->receiver(database, db, [hub_owner](std::shared_ptr<stream::Wakeup> sender) {
    hub_owner->notify_hub().subscribe([sender = std::move(sender)](std::uint64_t) { sender->signal(); });
  });
}

NotifierReceiver stream_notifier_for(AppState& state, const std::string& database,
                                     const std::shared_ptr<stream::StreamLog>& log) {
  stream::StreamLog* hub_owner = log.get();
  return state.stream_notifiers->receiver(database, log, [hub_owner](std::shared_ptr<stream::Wakeup> sender) {
    hub_owner->notify().subscribe([sender = std::move(sender)](std::uint64_t) { sender->signal(); });
  });
}

}  // namespace tarvik::server
