#pragma once

// Bringing this server's local databases into the cluster. Once the cluster can hold spread
// databases, each local database that is not spread yet is copied into its share file and
// recorded in the cluster with every slot here, this server its home; the mover spreads the
// slots out afterwards. From the copy's start the local database refuses writes (40001), the
// flag asked under its writer slot, so nothing acknowledged stays behind in the old file;
// requests for it wait for the spread layout meanwhile.

#include <memory>
#include <string>

#include "runtime/app_state.hpp"
#include "spread/spread_mover.hpp"
#include "tarvik-mesh/node/node.hpp"

namespace tarvik::server {

// One pass over the local databases, ascending by name, each attempt independent of the others.
// A failed attempt lets the database serve locally again and waits out the mover's back-off.
void move_databases_in(AppState& state, const std::shared_ptr<mesh::Node>& node, SpreadMover& mover);

// A database being made and spread by the endpoint that creates databases is left to it: the
// move-in does not take it meanwhile. Held for the creation's duration.
class DatabaseBeingMade {
 public:
  explicit DatabaseBeingMade(std::string name);
  ~DatabaseBeingMade();
  DatabaseBeingMade(const DatabaseBeingMade&) = delete;
  DatabaseBeingMade& operator=(const DatabaseBeingMade&) = delete;

 private:
  std::string name_;
};

}  // namespace tarvik::server
