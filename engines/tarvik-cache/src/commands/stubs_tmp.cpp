#include "router.hpp"
namespace tarvik::cache {
CommandOutcome hash_command(CacheState&, const CommandContext&, const CommandSpec& row, Argv&) { return RespReply::error("ERR unknown command '" + std::string(row.name) + "'"); }
CommandOutcome set_command(CacheState&, const CommandContext&, const CommandSpec& row, Argv&) { return RespReply::error("ERR unknown command '" + std::string(row.name) + "'"); }
CommandOutcome zset_command(CacheState&, const CommandContext&, const CommandSpec& row, Argv&) { return RespReply::error("ERR unknown command '" + std::string(row.name) + "'"); }
}
