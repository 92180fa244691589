/*
 * Keeps one hub per database and moves events through it: publish finds or makes the hub, numbers
 * and stamps the event, appends it to the ring, trims the ring and broadcasts, while recent copies
 * a time window back out. The hub also carries the watch: watch_flow pushes the deadline on and
 * starts a change reader if none runs, and the reader leaves through one of the two end methods.
 */
#include "flow/flow_hub.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "runtime/app_state.hpp"
#include "flow/flow_change_reader.hpp"

namespace tarvik::server {

bool FlowHub::end_reader_if_unwatched() {
  std::lock_guard lock(watch_mu);
  if (Clock::now() < watch_deadline) return false;
  reader_running.store(false);
  return true;
}

// Ends the reader whatever the deadline says; the cleared flag lets the next watch_flow start a
// new one.
void FlowHub::end_reader() {
  std::lock_guard lock(watch_mu);
  reader_running.store(false);
}

std::shared_ptr<FlowHub> FlowRegistry::find(const std::string& database) {
  std::shared_lock lock(mu_);
  auto it = hubs_.find(database);
  return it == hubs_.end() ? nullptr : it->second;
}

std::shared_ptr<FlowHub> FlowRegistry::hub_for(const std::string& database) {
  std::lock_guard lock(mu_);
  auto& slot = hubs_[database];
  if (!slot) slot = std::make_shared<FlowHub>();
  return slot;
}

void FlowRegistry::publish(const std::string& database, ChangeEvent event) {
  std::shared_ptr<FlowHub> hub = find(database);
  // The shared lock of find serves the usual case; only a database's first event needs the
  // exclusive one.
  if (!hub) hub = hub_for(database);
  // Every request of the database publishes here: the lock covers only the numbering, the
  // ring and the broadcast; the event is made before it and the ones dropped freed after it.
  auto made = std::make_shared<ChangeEvent>(std::move(event));
  std::vector<SharedEvent> dropped;
  std::lock_guard lock(hub->ring_mu);
  // The counter spans all databases, so ids within one ring rise but may have gaps.
  made->id = next_id_.fetch_add(1) + 1;
  made->at_ms = unix_now_millis();
  SharedEvent shared = std::move(made);
  hub->ring.push_back(shared);
  const std::uint64_t cutoff = shared->at_ms > flow_ring_ms ? shared->at_ms - flow_ring_ms : 0;
  auto& ring = hub->ring;
  // The event just added is never older than the cutoff, so the loop stops before the ring is
  // empty and front() stays valid.
  while (ring.size() > flow_ring_events || ring.front()->at_ms < cutoff) {
    dropped.push_back(std::move(ring.front()));
    ring.pop_front();
  }
  hub->broadcast->send(std::move(shared));
}

std::vector<SharedEvent> FlowRegistry::recent(const std::string& database, std::uint64_t seconds) {
  std::shared_ptr<FlowHub> hub = hub_for(database);
  const std::uint64_t now = unix_now_millis();
  // A huge span saturates instead of wrapping; the cutoff then becomes 0 and the whole ring
  // qualifies.
  const std::uint64_t span = seconds > UINT64_MAX / 1000 ? UINT64_MAX : seconds * 1000;
  const std::uint64_t cutoff = now > span ? now - span : 0;
  std::vector<SharedEvent> out;
  std::lock_guard lock(hub->ring_mu);
  for (const SharedEvent& e : hub->ring)
    if (e->at_ms >= cutoff) out.push_back(e);
  return out;
}

void watch_flow(const std::shared_ptr<AppState>& state, const std::string& database,
                const boost::asio::any_io_executor& executor) {
  std::shared_ptr<FlowHub> hub = state->flows->hub_for(database);
  {
    std::lock_guard lock(hub->watch_mu);
    hub->watch_deadline = FlowHub::Clock::now() + flow_watch_span;
    // A running reader needs only the later deadline set above.
    if (hub->reader_running.exchange(true)) return;
  }
  boost::asio::co_spawn(executor, flow_change_reader(state, database, hub), boost::asio::detached);
}

}  // namespace tarvik::server
