/*
 * Supplies a zset_command handler that refuses every command routed to it as unknown.
 */
#include "router.hpp"
namespace tarvik::cache {
}
namespace tarvik::cache {
CommandOutcome zset_command(CacheState&, const CommandContext&, const CommandSpec& row, Argv&) { return RespReply::error("ERR unknown command '" + std::string(row.name) + "'"); }
}
