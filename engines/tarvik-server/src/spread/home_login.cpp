#include "spread/home_login.hpp"

#include <chrono>
#include <set>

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

// What the home answered: the database the password opens, its refusal, or why it could not
// be asked (an 08006 error).
struct HomeAnswer {
  std::optional<std::string> opens;
  std::optional<values::SqlError> refused;
  std::optional<values::SqlError> unreachable;
};

HomeAnswer ask_home(mesh::Node& node, mesh::MemberId home, spread::req::Login login) {
  if (!node.is_online(home))
    return {std::nullopt, std::nullopt,
            values::SqlError{std::string(sqlstate::connection_failure), "the home is not reachable; try again"}};
  auto outcome = node.call(home, spread::spread_call_serialize(spread::Req{std::move(login)}), kAskHomeLimit);
  if (!outcome) return {std::nullopt, std::nullopt, home_unreachable(outcome.error())};
  auto reply = spread::decode_reply(*outcome);
  if (!reply) return {std::nullopt, std::nullopt, home_unreachable(reply.error())};
  auto name = spread::read_ok<std::string>(*reply);
  if (!name) return {std::nullopt, std::move(name.error()), std::nullopt};
  return {std::move(*name), std::nullopt, std::nullopt};
}

// The password opens `database`, homed elsewhere: the session belongs on the home, which the
// lookup names (or, should the database have come here meanwhile, a moment's wait is asked for).
values::SqlError connect_at_home(AppState& state, const std::string& database) {
  auto here = lookup_spread_database(state, database);
  if (!here) return std::move(here.error());
  return values::SqlError{std::string(kNotReadyState), "not ready; try again"};
}

}  // namespace

std::optional<values::SqlError> login_at_home(AppState& state, const std::string& database,
                                              const std::string& credential) {
  auto node = cluster_node(state);
  if (!node || !state.cluster) return std::nullopt;
  auto layout = node->spread_db(database);
  if (!layout || layout->home == node->id()) return std::nullopt;
  HomeAnswer a = ask_home(*node, layout->home, spread::req::Login{"pg", database, credential});
  if (a.unreachable) return std::move(a.unreachable);
  if (a.refused) return std::move(a.refused);
  return connect_at_home(state, database);
}

std::optional<values::SqlError> login_elsewhere(AppState& state, std::string_view front, const std::string& credential) {
  auto node = cluster_node(state);
  if (!node || !state.cluster) return std::nullopt;
  std::set<mesh::MemberId> homes;
  for (const auto& [name, layout] : node->spread_layouts().first)
    if (layout.home != node->id()) homes.insert(layout.home);
  std::optional<values::SqlError> unreachable;
  for (mesh::MemberId home : homes) {
    HomeAnswer a = ask_home(*node, home, spread::req::Login{std::string(front), "", credential});
    if (a.opens) return connect_at_home(state, *a.opens);
    if (a.unreachable && !unreachable) unreachable = std::move(a.unreachable);
  }
  // A home that could not be asked may keep this very key: the login is worth trying again,
  // and is not counted as a failure.
  return unreachable;
}

values::SqlResult<std::string> check_home_login(AppState& state, const spread::req::Login& login,
                                                const KeyDatabase& key_database) {
  auto node = cluster_node(state);
  // A member that is not (or no longer) the home does not keep the database's keys: the asker
  // tries again once the layouts agree.
  const auto homed_here = [&](const std::string& name) {
    auto layout = node ? node->spread_db(name) : std::nullopt;
    return layout && layout->home == node->id();
  };
  const values::SqlError not_here{std::string(sqlstate::invalid_password), "the password opens no database homed here"};
  if (login.front == "pg") {
    if (!homed_here(login.db)) return std::unexpected(values::SqlError{std::string(kNotReadyState), "not ready; try again"});
    auto found = login_key(*state.engine, login.credential, login.db);
    if (!found) return std::unexpected(std::move(found.error()));
    return login.db;
  }
  std::optional<std::string> name;
  if (key_database && (login.front == "resp" || login.front == "kafka")) name = key_database(login.front, login.credential);
  if (!name || !homed_here(*name)) return std::unexpected(not_here);
  return *name;
}

}  // namespace tarvik::server
