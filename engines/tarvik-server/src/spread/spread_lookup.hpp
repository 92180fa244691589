#pragma once

// Which database a name means on this server: a spread database homed here (its engine
// handle), one homed on another member (refused, naming where it runs), or none of them (the
// local databases answer).

#include <chrono>
#include <memory>
#include <string>

#include "http/error_note.hpp"
#include "runtime/app_state.hpp"
#include "tarvik-core/session/spread_database.hpp"
#include "tarvik-mesh/node/node.hpp"
#include "tarvik-values/sql_error.hpp"

namespace tarvik::server {

// Null when the name is no spread database here (or this server is in no cluster). A held
// drop answers 57P03 until the cluster tells whether it was recorded. While
// this member has not caught up with the cluster since it started, a name that may be spread
// here waits up to `kReadyWait` and then fails with 57P03: served from the local record, it
// would show a database without its rows and take writes that no member keeps.
SqlResult<std::shared_ptr<core::SpreadDatabase>> lookup_spread_database(AppState& state, const std::string& name);

inline constexpr std::chrono::seconds kReadyWait{5};
inline constexpr std::string_view kStartingUp = "the database system is starting up";
// SQLSTATE cannot_connect_now: not ready yet, worth trying again shortly.
inline constexpr char kNotReadyState[] = "57P03";
// A spread database homed here whose drop the cluster has not told of is held, under 57P03.
// A database whose move into the cluster (or spread at its creation) has no known outcome yet
// is not dropped meanwhile.
inline constexpr std::string_view kSpreadNotKnown =
    "whether the cluster recorded this database is not known yet; try again";
inline constexpr std::string_view kDropNotKnown =
    "the database is being dropped, and whether the cluster recorded the drop is not known yet; try again";

// Whether the member has not caught up since it started while `name` may be a spread
// database it serves: its files or its cluster view say so, or a move-in holds the name.
bool spread_unknown_yet(AppState& state, const mesh::Node& node, const std::string& name);


// A holder's number of keys of the database's tree "data": this server's own share counted
// here, another member asked over the mesh. The error is the text of the failure.
std::expected<std::uint64_t, std::string> spread_key_count(AppState& state, const std::shared_ptr<mesh::Node>& node,
                                                           const std::string& name, mesh::MemberId id);

// The handle step of a layout pass: a database homed here whose handle was built for another
// layout version gets a new routing view.
void refresh_home_handle(AppState& state, mesh::Node& node, const std::string& name, const mesh::SpreadDb& layout);

// One layout pass over this server's view of the cluster: its shares get their slots, and the
// databases homed here their routing views.
void install_spread_layouts(AppState& state, mesh::Node& node);

}  // namespace tarvik::server
