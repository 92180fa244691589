#pragma once

// Pieces the stream commands and the consumer-group commands share: id arguments, lookups of
// stream keys and the entry replies.

#include <optional>
#include <variant>

#include "args.hpp"
#include "tarvik-cache/state.hpp"

namespace tarvik::cache {

// "5" is 5-0, "5-3", "5-*" is 5 with the largest sequence; leading '+' allowed on each part.
std::optional<StreamId> parse_stream_id_arg(std::string_view a);
struct StreamBound {
  StreamId id;
  bool exclusive = false;
};
// "-" 0-0, "+" the largest id, "(" id exclusive; an upper bound written without a sequence
// takes the largest one.
std::optional<StreamBound> parse_range_start(std::string_view a);
std::optional<StreamBound> parse_range_end(std::string_view a);

RespReply invalid_stream_id_reply();
RespReply nogroup_reply();
RespReply stream_entry_reply(const StreamEntry& e);

// A stream key's value: none when absent, `wrong` for another kind.
struct StreamRef {
  Stream* s = nullptr;
  bool wrong = false;
};
StreamRef stream_for_read(CacheState& st, const Bytes& key, std::uint64_t now);   // counted
StreamRef stream_for_update(CacheState& st, const Bytes& key, std::uint64_t now);  // not counted

// after_write of a stream key whose groups measured `groups_before` (stream_groups_size) before
// the change and whose entries grew by `grown` and lost `freed` (stream_entry_size): the size
// moves by the difference, so an append or a claim does not walk every entry of the stream.
void after_stream_write(CacheState& st, const Bytes& key, const Stream& s, std::uint64_t groups_before,
                        std::uint64_t grown = 0, std::uint64_t freed = 0);

// The options of XREAD and XREADGROUP up to STREAMS, and where the keys and ids stand.
struct ReadOptions {
  std::optional<std::uint64_t> count;  // 0 reads nothing
  std::optional<std::int64_t> block;   // 0 waits without limit
  bool noack = false;
  std::size_t first_key = 0;
  std::size_t keys = 0;
  // The block request to answer when nothing was read: the timeout, keys still to add.
  BlockRequest block_request() const;
};
Parsed<ReadOptions> parse_read_options(const Argv& argv, std::size_t first, bool allow_noack);
// [key, entries] pairs as an array (RESP2) or a map (RESP3), a block request, or a null array.
CommandOutcome read_outcome(std::vector<std::pair<Bytes, RespReply>> results, const ReadOptions& o,
                            BlockRequest request, const CommandContext& ctx);

// The consumer-group commands (XGROUP XREADGROUP XACK XCLAIM XAUTOCLAIM XPENDING); none for
// other names.
std::optional<CommandOutcome> stream_group_command(CacheState& st, const CommandContext& ctx, std::string_view name,
                                                   Argv& argv);
RespReply xinfo_groups_reply(const Stream& s);
RespReply xinfo_consumers_reply(const StreamGroup& g, std::uint64_t now);
RespReply xinfo_full_groups_reply(const Stream& s);

}  // namespace tarvik::cache
