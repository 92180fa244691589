/*
 * Adapts a mesh node to the MemberLink interface, handing each call straight to the node with its
 * limit and stop token.
 */
#include "tarvik-spread/member_link.hpp"

namespace tarvik::spread {

namespace {

class NodeLink final : public MemberLink {
 public:
  explicit NodeLink(std::shared_ptr<mesh::Node> node) : node_(std::move(node)) {}
  bool is_online(mesh::MemberId member) const override { return node_->is_online(member); }
  mesh::CallOutcome call(mesh::MemberId member, std::string_view request, std::chrono::milliseconds limit,
                         std::stop_token stop) override {
    return node_->call(member, request, limit, std::move(stop));
  }

 private:
  // Shared ownership keeps the node alive for as long as the link exists.
  std::shared_ptr<mesh::Node> node_;
};

}  // namespace

std::shared_ptr<MemberLink> node_link(std::shared_ptr<mesh::Node> node) {
  return std::make_shared<NodeLink>(std::move(node));
}

}  // namespace tarvik::spread
