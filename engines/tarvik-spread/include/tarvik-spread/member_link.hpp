#pragma once

// What the spread layer needs of the mesh to reach another member: whether the member has been
// heard from lately, and one call that carries a request and brings back its answer. The
// cluster node is the link in a server; tests wire members to each other directly.

#include <chrono>
#include <memory>
#include <stop_token>
#include <string_view>

#include "tarvik-mesh/node/node.hpp"

namespace tarvik::spread {

class MemberLink {
 public:
  virtual ~MemberLink() = default;
  virtual bool is_online(mesh::MemberId member) const = 0;
  // The callee's answer text, or a failure text (of the mesh or of the callee's call handler).
  // A stop of `stop` ends the wait at once, as Node::call tells.
  virtual mesh::CallOutcome call(mesh::MemberId member, std::string_view request, std::chrono::milliseconds limit,
                                 std::stop_token stop) = 0;
};

std::shared_ptr<MemberLink> node_link(std::shared_ptr<mesh::Node> node);

}  // namespace tarvik::spread
