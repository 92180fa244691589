/*
 * Declares the dispatcher and the handlers for the command families, which share one shape: the
 * cache state, the caller's context and the arguments go in, and a CommandOutcome comes out. Most
 * also take the command's table row, so one function can serve a whole group and tell its commands
 * apart.
 */
#pragma once

// The handler of each command group. Every family keeps its commands in one file under
// commands/ and is reached only through route_command.

#include "tarvik-cache/state.hpp"

namespace tarvik::cache {

// A new group needs both a declaration and a case in this function's switch; without the case its
// commands answer "ERR unknown command". The arguments come by mutable reference, so a handler may
// change them, and a caller that needs them afterwards must keep a copy.
CommandOutcome route_command(CacheState& st, const CommandContext& ctx, const CommandSpec& row,
                             Argv& argv);

CommandOutcome keys_command(CacheState& st, const CommandContext& ctx, const CommandSpec& row,
                            Argv& argv);
CommandOutcome string_command(CacheState& st, const CommandContext& ctx, const CommandSpec& row,
                              Argv& argv);
CommandOutcome hash_command(CacheState& st, const CommandContext& ctx, const CommandSpec& row,
                            Argv& argv);
CommandOutcome list_command(CacheState& st, const CommandContext& ctx, const CommandSpec& row,
                            Argv& argv);
CommandOutcome set_command(CacheState& st, const CommandContext& ctx, const CommandSpec& row,
                           Argv& argv);
CommandOutcome zset_command(CacheState& st, const CommandContext& ctx, const CommandSpec& row,
                            Argv& argv);
// Serves three groups: Connection, Server and Cluster.
CommandOutcome server_command(CacheState& st, const CommandContext& ctx, const CommandSpec& row,
                              Argv& argv);

CommandOutcome hll_command(CacheState& st, const CommandContext& ctx, const CommandSpec& row, Argv& argv);
// This handler and config_command get no row, so they have only the arguments to go by.
CommandOutcome command_command(CacheState& st, const CommandContext& ctx, Argv& argv);
CommandOutcome config_command(CacheState& st, const CommandContext& ctx, Argv& argv);
CommandOutcome pubsub_command(CacheState& st, const CommandContext& ctx, const CommandSpec& row,
                              Argv& argv);
CommandOutcome stream_command(CacheState& st, const CommandContext& ctx, const CommandSpec& row, Argv& argv);
CommandOutcome bitfield_command(CacheState& st, const CommandContext& ctx, const CommandSpec& row, Argv& argv);
CommandOutcome sort_command(CacheState& st, const CommandContext& ctx, const CommandSpec& row, Argv& argv);
CommandOutcome geo_command(CacheState& st, const CommandContext& ctx, const CommandSpec& row, Argv& argv);
CommandOutcome bitmap_command(CacheState& st, const CommandContext& ctx, const CommandSpec& row,
                              Argv& argv);

}  // namespace tarvik::cache
