#include "spread/home_login.hpp"

#include <chrono>

#include "access/login_key.hpp"
#include "cluster/cluster_slot.hpp"
#include "spread/spread_lookup.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "tarvik-spread/requests.hpp"
#include "tarvik-storage/engine.hpp"

namespace tarvik::server {

namespace {

// A login has its own deadline; the home answers from its key store at once.
constexpr std::chrono::milliseconds kAskHomeLimit{5000};

values::SqlError home_unreachable(const std::string& why) {
  return {std::string(sqlstate::connection_failure), "the database's home server did not answer (" + why + "); run again"};
}

}  // namespace

std::optional<values::SqlError> login_at_home(AppState& state, const std::string& database,
                                              const std::string& credential) {
  auto node = cluster_node(state);
  if (!node || !state.cluster) return std::nullopt;
  auto layout = node->spread_db(database);
  if (!layout || layout->home == node->id()) return std::nullopt;
  const mesh::MemberId home = layout->home;
  if (!node->is_online(home))
    return values::SqlError{std::string(sqlstate::connection_failure), "the home is not reachable; try again"};
  auto outcome = node->call(home, spread::spread_call_serialize(spread::Req{spread::req::Login{database, credential}}),
                            kAskHomeLimit);
  if (!outcome) return home_unreachable(outcome.error());
  auto reply = spread::decode_reply(*outcome);
  if (!reply) return home_unreachable(reply.error());
  if (const auto* refused = std::get_if<spread::Reply::Err>(&reply->result))
    return values::SqlError{refused->code, refused->message};
  // The password opens the database: the session belongs on the home, which the lookup names
  // (or, should the database have come here meanwhile, a moment's wait is asked for).
  auto here = lookup_spread_database(state, database);
  if (!here) return std::move(here.error());
  return values::SqlError{std::string(kNotReadyState), "not ready; try again"};
}

values::SqlResult<void> check_home_login(AppState& state, const std::string& database, const std::string& credential) {
  auto node = cluster_node(state);
  auto layout = node ? node->spread_db(database) : std::nullopt;
  // A member that is not (or no longer) the home does not keep the database's keys: the asker
  // tries again once the layouts agree.
  if (!layout || layout->home != node->id())
    return std::unexpected(values::SqlError{std::string(kNotReadyState), "not ready; try again"});
  auto found = login_key(*state.engine, credential, database);
  if (!found) return std::unexpected(std::move(found.error()));
  return {};
}

}  // namespace tarvik::server
