#include "spread/commit_events.hpp"

#include "flow/flow_hub.hpp"

namespace tarvik::server {

namespace {

class CommitEvents final : public core::CommitObserver {
 public:
  CommitEvents(std::string database, std::weak_ptr<AppState> state, std::shared_ptr<mesh::Node> node)
      : database_(std::move(database)), state_(std::move(state)), node_(std::move(node)) {}

  void on_commit(const std::vector<MemberId>& members, double elapsed_ms, bool committed) override {
    // A read-only run whose only read needed no check asked no member: there is nothing to tell.
    if (members.empty()) return;
    auto state = state_.lock();
    if (!state) return;
    // Only the names: the whole status (every member's health) is copied for no one here.
    const auto names = node_->member_names(members);
    for (std::size_t i = 0; i < members.size(); ++i) {
      // A member that has left the cluster is named by its id.
      const std::string label = names[i] ? *names[i] : std::to_string(members[i]);
      ChangeEvent e = make_change_event("commit", "halvenrow", "server:" + label);
      e.ms = elapsed_ms;
      e.ok = committed;
      publish_flow_event(*state->flows, database_, std::move(e));
    }
  }

 private:
  std::string database_;
  std::weak_ptr<AppState> state_;
  std::shared_ptr<mesh::Node> node_;
};

}  // namespace

std::shared_ptr<core::CommitObserver> commit_events_observer(std::string database, std::weak_ptr<AppState> state,
                                                             std::shared_ptr<mesh::Node> node) {
  return std::make_shared<CommitEvents>(std::move(database), std::move(state), std::move(node));
}

}  // namespace tarvik::server
