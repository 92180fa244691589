// PUBLISH, SPUBLISH and PUBSUB CHANNELS|SHARDCHANNELS|NUMSUB|SHARDNUMSUB|NUMPAT|HELP.
//
//   PUBLISH channel message -> number of receivers
// Channels are separated by the caller's namespace and shared by its logical databases; the
// subscription commands themselves belong to the connection.

#include "args.hpp"
#include "router.hpp"

namespace tarvik::cache {

// Answers the publishing commands and the PUBSUB queries straight from the shared cache state.
// Channels and patterns are stored with the caller's namespace in front, so publishing adds that
// prefix, while the queries filter by it and hand back bare names. PUBLISH and SPUBLISH take one
// path, and the shard queries share the code of their plain forms.
CommandOutcome pubsub_command(CacheState& st, const CommandContext& ctx, const CommandSpec& row,
                              Argv& argv) {
  const std::string_view name = row.name;
  const std::string_view ns = ctx.name_space();
  if (name == "publish" || name == "spublish") {
    // With namespace "t1", a message for "news" goes to the stored channel "t1news".
    Bytes channel(ns);
    channel += strip_key_prefix(ctx, argv[1]);
    return RespReply::integer_of(static_cast<std::int64_t>(st.publish(ns, channel, argv[2])));
  }
  if (name != "pubsub") return RespReply::error("ERR unknown command '" + std::string(name) + "'");
  std::string sub = upper_arg(argv[1]);
  if (sub == "CHANNELS" || sub == "SHARDCHANNELS") {
    std::vector<RespReply> out;
    for (const auto& [ch, subs] : st.channels) {
      // The length test comes first so that a short name cannot match; an empty namespace lets
      // every channel through.
      if (ch.size() < ns.size() || std::string_view(ch).substr(0, ns.size()) != ns) continue;
      std::string_view bare = std::string_view(ch).substr(ns.size());
      if (argv.size() > 2 && !glob_match(argv[2], bare)) continue;
      out.push_back(RespReply::bulk(Bytes(bare)));
    }
    return RespReply::array(std::move(out));  // the map keeps channels sorted by bytes
  }
  if (sub == "NUMSUB" || sub == "SHARDNUMSUB") {
    std::vector<RespReply> out;
    // The reply alternates name and count. A channel without an entry counts 0, and a name given
    // twice is answered twice.
    for (std::size_t i = 2; i < argv.size(); ++i) {
      auto it = st.channels.find(Bytes(ns) + argv[i]);
      out.push_back(RespReply::bulk(argv[i]));
      out.push_back(RespReply::integer_of(it == st.channels.end() ? 0 : static_cast<std::int64_t>(it->second.size())));
    }
    return RespReply::array(std::move(out));
  }
  if (sub == "NUMPAT") {
    std::int64_t n = 0;
    // Counts entries, not distinct patterns: two entries with the same pattern add 2.
    for (const auto& p : st.pattern_subs)
      if (p.pattern.size() >= ns.size() && std::string_view(p.pattern).substr(0, ns.size()) == ns) ++n;
    return RespReply::integer_of(n);
  }
  if (sub == "HELP")
    return help_reply({"PUBSUB <subcommand> [<arg> [value] [opt] ...]. Subcommands are:", "CHANNELS [<pattern>]",
                       "NUMPAT", "NUMSUB [<channel> ...]", "SHARDCHANNELS [<pattern>]",
                       "SHARDNUMSUB [<shardchannel> ...]"});
  return RespReply::error("ERR unknown subcommand '" + sub + "'. Try PUBSUB HELP.");
}

}  // namespace tarvik::cache
