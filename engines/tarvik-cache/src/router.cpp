/*
 * Picks a command's handler by the group in its table row and returns that handler's outcome
 * unchanged; cache state, context and arguments are only passed along.
 */
#include "router.hpp"

#include "tarvik-cache/script/script.hpp"

namespace tarvik::cache {

CommandOutcome route_command(CacheState& st, const CommandContext& ctx, const CommandSpec& row,
                             Argv& argv) {
  switch (row.group) {
    case CommandGroup::Keyspace: return keys_command(st, ctx, row, argv);
    case CommandGroup::String: return string_command(st, ctx, row, argv);
    case CommandGroup::Hash: return hash_command(st, ctx, row, argv);
    case CommandGroup::List: return list_command(st, ctx, row, argv);
    case CommandGroup::Set: return set_command(st, ctx, row, argv);
    case CommandGroup::SortedSet: return zset_command(st, ctx, row, argv);
    case CommandGroup::Geo: return geo_command(st, ctx, row, argv);
    case CommandGroup::Stream: return stream_command(st, ctx, row, argv);
    case CommandGroup::Bitmap: return bitmap_command(st, ctx, row, argv);
    case CommandGroup::HyperLogLog: return hll_command(st, ctx, row, argv);
    case CommandGroup::PubSub: return pubsub_command(st, ctx, row, argv);
    // No handler is called for this group: it answers an error naming the command.
    case CommandGroup::Transaction:
      return RespReply::error("ERR '" + std::string(row.name) + "' is handled by the connection");
    // Unlike the other handlers called here, this one gets only the row's name, not the row.
    case CommandGroup::Scripting: return scripting_command(st, ctx, row.name, argv);
    // These three groups share one handler, which has to tell their commands apart by the row.
    case CommandGroup::Connection:
    case CommandGroup::Server:
    case CommandGroup::Cluster: return server_command(st, ctx, row, argv);
    // A group without a case leaves the switch and gets the error below, so every path returns an
    // outcome.
    default: break;
  }
  return RespReply::error("ERR unknown command '" + std::string(row.name) + "'");
}

}  // namespace tarvik::cache
