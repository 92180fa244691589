/*
 * Builds change events for search indexing, stream acknowledgements and answered requests, and
 * hands them to the database's flow. A request event also needs its caller's name: request_caller
 * copies what it needs from the headers, and request_actor later turns that into a name, asking
 * the key store only when the actor cache has no answer.
 */
#include "flow/flow_producers.hpp"

#include "runtime/app_state.hpp"
#include "access/crypto.hpp"
#include "flow/flow_hub.hpp"
#include "runtime/text.hpp"
#include "tarvik-storage/engine.hpp"

namespace tarvik::server {

namespace {

constexpr std::size_t actor_cache_limit = 1000;
constexpr std::string_view console_name = "Wardhall";

}  // namespace

std::optional<std::string> ActorCache::find(const std::string& digest) {
  std::shared_lock lock(mu_);
  auto it = map_.find(digest);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void ActorCache::store(const std::string& digest, const std::string& actor) {
  std::lock_guard lock(mu_);
  // Tested before the insert, so the map can reach 1001 entries; the next store then empties it
  // and leaves one.
  if (map_.size() > actor_cache_limit) map_.clear();
  map_[digest] = actor;
}

void search_feed_event(AppState& state, const std::string& database, std::uint64_t first, std::uint64_t last,
                       std::uint64_t count) {
  ChangeEvent e = make_change_event("index", "feed", "search");
  // The event carries the newest change of the range; the detail text holds both ends, as in
  // "changes 5–9" for 5 and 9.
  e.change = last;
  e.count = count;
  e.detail = "changes " + std::to_string(first) + "\u2013" + std::to_string(last);
  publish_flow_event(*state.flows, database, std::move(e));
}

void publish_ack_flow_events(AppState& state, const std::string& database, const std::string& stream,
                             const std::string& group,
                             const std::vector<std::pair<std::uint32_t, std::int64_t>>& messages) {
  // Stream "orders" and group "billing" give "orders/billing", which both labels below share.
  const std::string path = stream + "/" + group;
  for (const auto& [partition, offset] : messages) {
    ChangeEvent e = make_change_event("ack", "group:" + path, "delivered:" + path);
    e.stream = stream;
    e.partition = partition;
    e.offset = offset;
    publish_flow_event(*state.flows, database, std::move(e));
  }
}

RequestCaller request_caller(const boost::beast::http::fields& headers) {
  RequestCaller caller;
  // Copies the text, since the header's view would not outlive the request.
  if (auto it = headers.find(boost::beast::http::field::authorization); it != headers.end())
    caller.authorization.assign(it->value().data(), it->value().size());
  // Only the header's presence counts, not its value.
  caller.console = headers.find("x-tarvik-console") != headers.end();
  return caller;
}

std::string request_actor(const boost::beast::http::fields& headers, AppState& state) {
  return request_actor(request_caller(headers), state);
}

std::string request_actor(const RequestCaller& caller, AppState& state) {
  if (caller.authorization.empty()) return std::string(console_name);
  std::string_view value = caller.authorization;
  if (!visible_ascii(value) || !value.starts_with("Bearer ")) return std::string(console_name);
  std::string_view credential = trim_ascii_space(value.substr(7));
  if (credential.empty()) return std::string(console_name);
  // Stands before the token and key branches, so a request marked as the console's is never looked
  // up in the key store.
  if (credential.starts_with("ts_") || caller.console) return std::string(console_name);
  if (credential.starts_with("tt_")) return "a token";
  // The cache is keyed by digest, so it does not hold the credential itself.
  const std::string digest = sha256_hex(credential);
  if (auto cached = state.actors->find(digest)) return *cached;
  std::string actor = "a key";
  if (state.engine)
    if (auto found = state.engine->resolve_key(std::string(credential)); found && *found) actor = (*found)->key.name;
  state.actors->store(digest, actor);
  return actor;
}

void publish_request_event(AppState& state, const RequestCaller& caller, const RequestTarget& target, double ms,
                           unsigned status) {
  ChangeEvent e = make_change_event("request", "client:" + request_actor(caller, state), target.label);
  e.ms = ms;
  e.detail = target.area;
  // A redirect such as 304 counts as ok; 404 and 500 do not.
  e.ok = status < 400;
  publish_flow_event(*state.flows, target.database, std::move(e));
}

}  // namespace tarvik::server
