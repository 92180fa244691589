#pragma once

// Hands the change events that an object store keeps into the database's stream topic
// "objects". The store writes each event in the commit of its change, so a request answers
// after one commit; the relay passes the waiting events on in batches, one append and one
// drop for many requests, one batch at a time per database so that they keep their order.

#include <memory>
#include <string>

#include "runtime/app_state.hpp"
#include "tarvik-objects/object_store.hpp"

namespace tarvik::server {

class ObjectEventRelay;

// Installs a relay as the store's event listener; events left by an earlier run go at once.
std::shared_ptr<ObjectEventRelay> relay_object_events(AppState& state, const std::string& database,
                                                      const std::shared_ptr<objects::ObjectStore>& store);

// Passes the events waiting now before returning (blocking: for the pool). Bucket changes are
// few, and a client that made a bucket may look for the topic the first event makes.
void pass_object_events(const std::shared_ptr<ObjectEventRelay>& relay);

}  // namespace tarvik::server
