// COMMAND [COUNT|LIST|INFO|DOCS|GETKEYS|GETKEYSANDFLAGS|HELP] over the command table.
//
//   COMMAND LIST [FILTERBY PATTERN|ACLCAT|MODULE value] -> row names in table order
//   COMMAND GETKEYS command arg... -> the key arguments of that command line

#include <algorithm>

#include "args.hpp"
#include "router.hpp"

namespace tarvik::cache {

namespace {

// Answers questions about the commands themselves, from the rows of command_table() and the words
// of the request; the cache's state and the context are not used. command_command picks the
// subcommand and either walks the table or looks up single rows with CommandSpec::find.
// command_info_entry and command_docs_entry then turn one row into its reply, the first for INFO
// and the bare command, the second for DOCS. GETKEYS takes another path: it rebuilds the inner
// command line, checks its length and asks CommandSpec::key_positions where the keys are.
constexpr std::string_view kGroupNames[] = {"generic", "string", "hash", "list", "set", "sorted-set",
                                            "stream", "bitmap", "hyperloglog", "geo", "pubsub", "transactions",
                                            "scripting", "connection", "server", "cluster"};

// The prefix is put before every item; command_info_entry uses it to show ACL categories with a
// leading '@' while flags stay bare.
RespReply simple_array(const std::vector<std::string_view>& items, std::string_view prefix = "") {
  std::vector<RespReply> out;
  for (auto i : items) out.push_back(RespReply::simple(std::string(prefix) + std::string(i)));
  return RespReply::array(std::move(out));
}

}  // namespace

// Builds the ten-element array for one command. The element order is what clients rely on: name,
// arity, flags, first key, last key, step, categories, an empty array, key specs, subcommands.
RespReply command_info_entry(const CommandSpec& row) {
  const KeySpec& k = row.key_spec;
  std::int64_t first = 0, last = 0, step = 0;
  // Kind 1 has fixed key positions, copied from the row. Kind 2 is reported as 1, -1, 1 and gets
  // no entry in the key specs below. Other kinds leave all three at 0.
  if (k.kind == 1) {
    first = k.first;
    last = k.last;
    step = k.step;
  } else if (k.kind == 2) {
    first = 1;
    last = -1;
    step = 1;
  }
  std::vector<RespReply> specs;
  if (k.kind == 1) {
    const bool write = row.has(CMD_WRITE);
    // In this nested form `lastkey` counts from the first key, unlike the flat `last` field. A row
    // with first 1 and last 2 gives lastkey 1, while a negative last, which counts from the end,
    // is passed on as it is.
    specs.push_back(RespReply::map(
        {RespReply::bulk("flags"),
         RespReply::array({RespReply::simple(write ? "RW" : "RO"), RespReply::simple(write ? "update" : "access")}),
         RespReply::bulk("begin_search"),
         RespReply::map({RespReply::bulk("type"), RespReply::bulk("index"), RespReply::bulk("spec"),
                         RespReply::map({RespReply::bulk("index"), RespReply::integer_of(first)})}),
         RespReply::bulk("find_keys"),
         RespReply::map({RespReply::bulk("type"), RespReply::bulk("range"), RespReply::bulk("spec"),
                         RespReply::map({RespReply::bulk("lastkey"), RespReply::integer_of(last < 0 ? last : last - first),
                                         RespReply::bulk("keystep"), RespReply::integer_of(step),
                                         RespReply::bulk("limit"), RespReply::integer_of(0)})})}));
  }
  // Subcommands are listed by full name only, such as "config|get", and not as nested entries.
  std::vector<RespReply> subs;
  for (auto s : CommandSpec::subcommands(row.name))
    subs.push_back(RespReply::bulk(std::string(row.name) + "|" + std::string(s)));
  return RespReply::array({RespReply::bulk(std::string(row.name)), RespReply::integer_of(row.arity),
                           simple_array(CommandSpec::flag_names(row)), RespReply::integer_of(first),
                           RespReply::integer_of(last), RespReply::integer_of(step),
                           simple_array(CommandSpec::acl_categories(row), "@"), RespReply::array({}),
                           RespReply::array(std::move(specs)), RespReply::array(std::move(subs))});
}

// Returns name and document apart, so that DOCS can push them one after the other into the flat
// key, value list that RespReply::map takes.
std::pair<RespReply, RespReply> command_docs_entry(const CommandSpec& row) {
  // The group's number is an index into kGroupNames, so that array must stay in the same order as
  // the values of row.group. A number past its end is shown as "generic".
  auto group = static_cast<std::size_t>(row.group);
  return {RespReply::bulk(std::string(row.name)),
          RespReply::map({RespReply::bulk("summary"), RespReply::bulk(std::string(row.summary)),
                          RespReply::bulk("since"), RespReply::bulk(std::string(row.since)), RespReply::bulk("group"),
                          RespReply::bulk(std::string(group < std::size(kGroupNames) ? kGroupNames[group] : "generic")),
                          RespReply::bulk("complexity"), RespReply::bulk("See the Redis documentation for this command.")})};
}

CommandOutcome command_command(CacheState&, const CommandContext&, Argv& argv) {
  const auto table = command_table();
  auto all_entries = [&] {
    std::vector<RespReply> out;
    for (const auto& row : table) out.push_back(command_info_entry(row));
    return RespReply::array(std::move(out));
  };
  if (argv.size() < 2) return all_entries();
  std::string sub = upper_arg(argv[1]);
  // A name as the client wrote it, cut at its first '|' (CONFIG|GET names the config row).
  auto base_name = [](const Bytes& arg) {
    std::string n = lower_ascii(lossy_utf8(arg));
    return n.substr(0, n.find('|'));
  };
  // INFO keeps the order of the request: each name gives one element, a repeated name is answered
  // again, and an unknown one gives a null, so clients can match replies to names by position.
  if (sub == "INFO") {
    if (argv.size() == 2) return all_entries();
    std::vector<RespReply> out;
    for (std::size_t i = 2; i < argv.size(); ++i) {
      const CommandSpec* row = CommandSpec::find(base_name(argv[i]));
      out.push_back(row ? command_info_entry(*row) : RespReply::null_bulk());
    }
    return RespReply::array(std::move(out));
  }
  // DOCS walks the table instead, so its reply is in table order, a repeated name appears once and
  // an unknown one is left out. With no names the whole table is returned.
  if (sub == "DOCS") {
    std::vector<std::string> names;
    for (std::size_t i = 2; i < argv.size(); ++i) names.push_back(base_name(argv[i]));
    std::vector<RespReply> out;
    for (const auto& row : table) {
      if (!names.empty() && std::find(names.begin(), names.end(), row.name) == names.end()) continue;
      auto [name, doc] = command_docs_entry(row);
      out.push_back(std::move(name));
      out.push_back(std::move(doc));
    }
    return RespReply::map(std::move(out));
  }
  if (sub == "COUNT") return RespReply::integer_of(static_cast<std::int64_t>(table.size()));
  if (sub == "LIST") {
    std::string kind, value;
    // Either no filter at all or exactly FILTERBY, a kind and a value, which makes five words with
    // COMMAND LIST.
    if (argv.size() != 2) {
      if (argv.size() != 5 || !eq_ignore_case(argv[2], "FILTERBY")) return syntax_error_reply();
      kind = upper_arg(argv[3]);
      // Lowered so that it can match the table's names and categories whatever case the client
      // used.
      value = lower_ascii(lossy_utf8(argv[4]));
    }
    std::vector<RespReply> out;
    for (const auto& row : table) {
      bool pass = true;
      if (kind == "PATTERN") {
        pass = glob_match(value, row.name);
      } else if (kind == "ACLCAT") {
        // Categories are compared without the '@' that INFO adds, so the value is "read" and not
        // "@read".
        auto cats = CommandSpec::acl_categories(row);
        pass = std::find(cats.begin(), cats.end(), value) != cats.end();
      } else if (kind == "MODULE") {
        // No row counts as coming from a module, so this filter gives an empty list.
        pass = false;
      }
      if (pass) out.push_back(RespReply::bulk(std::string(row.name)));
    }
    return RespReply::array(std::move(out));
  }
  if (sub == "GETKEYS" || sub == "GETKEYSANDFLAGS") {
    if (argv.size() < 3) return RespReply::error("ERR Invalid command specified");
    const CommandSpec* row = CommandSpec::find(lower_ascii(lossy_utf8(argv[2])));
    if (!row) return RespReply::error("ERR Invalid command specified");
    // Drops COMMAND and GETKEYS, so that the inner command's name sits at index 0, as in a real
    // call. Arity and key positions both count from there.
    Argv full(argv.begin() + 2, argv.end());
    auto n = static_cast<std::int64_t>(full.size());
    // Arity counts the command name too. A row with arity 2 needs exactly two words; one with -3
    // needs three or more.
    if ((row->arity >= 0 && n != row->arity) || (row->arity < 0 && n < -row->arity))
      return RespReply::error("ERR Invalid number of arguments specified for command");
    auto keys = CommandSpec::key_positions(*row, full, full.size());
    if (keys.empty()) return RespReply::error("ERR The command has no key arguments");
    std::vector<RespReply> out;
    // The positions are indexes into `full`, not into argv. The RW or RO flag comes from the
    // command's write flag, so all keys of one command carry the same one.
    for (auto i : keys) {
      if (sub == "GETKEYS")
        out.push_back(RespReply::bulk(full[i]));
      else
        out.push_back(RespReply::array({RespReply::bulk(full[i]),
                                        RespReply::array({RespReply::simple(row->has(CMD_WRITE) ? "RW" : "RO")})}));
    }
    return RespReply::array(std::move(out));
  }
  if (sub == "HELP")
    return help_reply({"COMMAND <subcommand> [<arg> [value] [opt] ...]. Subcommands are:", "(no subcommand)",
                       "COUNT", "LIST [FILTERBY (MODULE <name>|ACLCAT <cat>|PATTERN <pattern>)]",
                       "INFO [<command-name> ...]", "DOCS [<command-name> ...]", "GETKEYS <full-command>",
                       "GETKEYSANDFLAGS <full-command>"});
  return RespReply::error("ERR unknown subcommand '" + sub + "'. Try COMMAND HELP.");
}

}  // namespace tarvik::cache
