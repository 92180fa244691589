#pragma once

// The change feed's view of a spread database's commits: one "commit" event per member that
// took part in an attempt, with how long the attempt took and whether it committed.

#include <memory>
#include <string>

#include "runtime/app_state.hpp"
#include "tarvik-core/session/spread_database.hpp"
#include "tarvik-mesh/node/node.hpp"

namespace tarvik::server {

std::shared_ptr<core::CommitObserver> commit_events_observer(std::string database, std::weak_ptr<AppState> state,
                                                             std::shared_ptr<mesh::Node> node);

}  // namespace tarvik::server
