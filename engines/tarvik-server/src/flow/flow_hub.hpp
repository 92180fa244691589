#pragma once

// Each database's flow: the recent events in a bounded ring and a live broadcast for the
// subscribers of the flow WebSocket. Memory only; a restart starts every flow empty.
//
// Locks: the registry mutex only for finding or adding a hub; per hub, the ring mutex (the id
// is drawn, the event appended and broadcast under it, so the ring and every live subscriber
// see one database's events in id order) and the watch mutex (the deadline and the start or
// end of the change reader, so a watch never finds a reader that is already on its way out).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "flow/change_event.hpp"
#include "flow/flow_broadcast.hpp"

namespace tarvik::server {

struct AppState;

inline constexpr std::size_t flow_ring_events = 20000;
inline constexpr std::uint64_t flow_ring_ms = 300000;
inline constexpr auto flow_watch_span = std::chrono::seconds(600);

struct FlowHub {
  using Clock = std::chrono::steady_clock;

  const std::shared_ptr<FlowBroadcast> broadcast = FlowBroadcast::make();

  std::mutex ring_mu;
  std::deque<SharedEvent> ring;  // oldest first, ids increasing

  std::mutex watch_mu;
  Clock::time_point watch_deadline = Clock::now();
  std::atomic<bool> reader_running{false};  // changed only under watch_mu

  // The reader's own way out: under the watch mutex, ends it (clears the flag) when the watch
  // has run out; false while the flow is still watched.
  bool end_reader_if_unwatched();
  void end_reader();
};

class FlowRegistry {
 public:
  std::shared_ptr<FlowHub> hub_for(const std::string& database);
  // Numbers, stamps, keeps and broadcasts the event; never fails.
  void publish(const std::string& database, ChangeEvent event);
  // The ring's events stamped within the last `seconds` seconds, oldest first.
  std::vector<SharedEvent> recent(const std::string& database, std::uint64_t seconds);

 private:
  std::shared_ptr<FlowHub> find(const std::string& database);

  std::shared_mutex mu_;  // every request of a database looks its hub up: they share it
  std::unordered_map<std::string, std::shared_ptr<FlowHub>> hubs_;
  std::atomic<std::uint64_t> next_id_{0};
};

inline std::shared_ptr<FlowHub> flow_hub_for(FlowRegistry& registry, const std::string& database) {
  return registry.hub_for(database);
}
inline void publish_flow_event(FlowRegistry& registry, const std::string& database, ChangeEvent event) {
  registry.publish(database, std::move(event));
}
inline std::vector<SharedEvent> recent_flow_events(FlowRegistry& registry, const std::string& database,
                                                   std::uint64_t seconds) {
  return registry.recent(database, seconds);
}

// Marks the flow watched for the next 600 seconds and starts the database's change reader on
// `executor` when none runs.
void watch_flow(const std::shared_ptr<AppState>& state, const std::string& database,
                const boost::asio::any_io_executor& executor);

}  // namespace tarvik::server
