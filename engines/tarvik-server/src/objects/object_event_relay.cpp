#include "objects/object_event_relay.hpp"

#include <mutex>
#include <vector>

#include "kafka/stream_logs.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace tarvik::server {

namespace {
constexpr std::size_t kEventsPerAppend = 512;
}  // namespace

class ObjectEventRelay : public std::enable_shared_from_this<ObjectEventRelay> {
 public:
  // Holds what it needs itself, not the server's state, which a pass on the pool may outlive.
  ObjectEventRelay(AppState& state, std::string database, std::weak_ptr<objects::ObjectStore> store)
      : pool_(state.blocking), logs_(state.stream_logs), database_(std::move(database)), store_(std::move(store)) {}

  // Called after a commit that wrote events: starts a pass unless one runs, which then goes
  // round once more.
  void wake() {
    {
      std::lock_guard lock(mu_);
      if (running_) {
        again_ = true;
        return;
      }
      running_ = true;
    }
    auto self = shared_from_this();
    if (pool_) pool_->post([self] { self->run(); });
    else run();
  }

  // Passes go one at a time, so no event is appended twice and they keep their order.
  void pass() {
    std::lock_guard lock(pass_mu_);
    pass_locked();
  }

 private:
  void run() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        again_ = false;
      }
      pass();
      std::lock_guard lock(mu_);
      if (!again_) {
        running_ = false;
        return;
      }
    }
  }

  // Every waiting event, in order. The append's outcome is not the requests' concern (they
  // were answered already): events that could not be appended are dropped like the ones
  // that found no stream log, so the store never fills up with them.
  void pass_locked() {
    auto store = store_.lock();
    if (!store) return;
    for (;;) {
      auto events = store->pending_events(kEventsPerAppend);
      if (!events) {
        log_warn("tarvik", "object store: reading the change events failed", {{"error", events.error().message}});
        return;
      }
      if (events->empty()) return;
      if (logs_) {
        if (auto log = logs_->log_for(database_)) {
          std::vector<stream::NewRecord> records;
          records.reserve(events->size());
          for (const objects::StoredEvent& e : *events) {
            stream::NewRecord record;
            record.key = stream::Bytes(e.key.begin(), e.key.end());
            record.value = stream::Bytes(e.value.begin(), e.value.end());
            records.push_back(std::move(record));
          }
          (void)(*log)->publish("objects", std::move(records));
        }
      }
      if (auto dropped = store->drop_events(events->back().sequence); !dropped) {
        log_warn("tarvik", "object store: dropping passed change events failed", {{"error", dropped.error().message}});
        return;
      }
      if (events->size() < kEventsPerAppend) return;
    }
  }

  BlockingPool* const pool_;
  const std::shared_ptr<StreamLogs> logs_;
  const std::string database_;
  const std::weak_ptr<objects::ObjectStore> store_;
  std::mutex pass_mu_;
  std::mutex mu_;
  bool running_ = false;
  bool again_ = false;
};

std::shared_ptr<ObjectEventRelay> relay_object_events(AppState& state, const std::string& database,
                                                      const std::shared_ptr<objects::ObjectStore>& store) {
  auto relay = std::make_shared<ObjectEventRelay>(state, database, store);
  store->set_event_listener([relay] { relay->wake(); });
  return relay;
}

void pass_object_events(const std::shared_ptr<ObjectEventRelay>& relay) {
  if (relay) relay->pass();
}

}  // namespace tarvik::server
