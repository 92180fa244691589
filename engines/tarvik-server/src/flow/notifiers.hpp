#pragma once

// Per-database wake-ups for readers that follow a database as it is written: one after every SQL
// commit (the change WebSocket, the flow feed's change reader, the search-index task) and one
// after every stream append, import and end of a producer transaction (the stream WebSocket).
// Waiters sleep on a receiver instead of polling the store.
//
// A notifier is a versioned signal: a send advances its version, and a receiver wakes once the
// version has moved past the one it last saw. A receiver is made with the current version
// counted as seen, so it wakes on the next send after it was made, never on earlier ones.
// Entries live as long as the process.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tarvik-stream/wakeup.hpp"

namespace tarvik::inline storage {
class Database;
}
namespace tarvik::stream {
class StreamLog;
}

namespace tarvik::server {

struct AppState;

struct NotifierReceiver {
  std::shared_ptr<stream::Wakeup> notifier;
  std::uint64_t seen = 0;

  // Whether a send came after the last one seen.
  bool changed() const { return notifier->generation() != seen; }
  // Counts every send so far as seen; call it before reading, so that a send that comes
  // while the read runs wakes the next wait.
  void catch_up() { seen = notifier->generation(); }
  // Waits until a send after the last one seen, or the deadline; true when woken.
  boost::asio::awaitable<bool> wait(std::chrono::steady_clock::time_point deadline) const;
};

// One notifier per database name. A notifier is fed by a listener on the hub of the engine
// it follows; when the database is dropped and made again under the same name, its new hub
// gets a listener of its own on first use, so that waiters keep waking.
class NotifierRegistry {
 public:
  // Attaches the sending end to a hub; called under the registry's lock, must not block.
  using Attach = std::function<void(std::shared_ptr<stream::Wakeup> sender)>;

  // `source` identifies the hub the caller reaches (the open database or log): a source the
  // entry has not been attached to yet is attached with `attach`.
  NotifierReceiver receiver(const std::string& database, const std::shared_ptr<const void>& source,
                            const Attach& attach);

 private:
  struct Entry {
    std::shared_ptr<stream::Wakeup> sender = std::make_shared<stream::Wakeup>();
    std::weak_ptr<const void> source;
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

// The database's commit notifier, woken after every commit.
NotifierReceiver change_notifier_for(AppState& state, const std::string& database,
                                     const std::shared_ptr<Database>& db);
// The database's append notifier, woken after every append, import of records and end of a
// producer transaction in any of its streams.
NotifierReceiver stream_notifier_for(AppState& state, const std::string& database,
                                     const std::shared_ptr<stream::StreamLog>& log);

}  // namespace tarvik::server
