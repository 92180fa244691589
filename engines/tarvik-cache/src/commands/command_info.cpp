// COMMAND COUNT|LIST|GETKEYS|GETKEYSANDFLAGS|HELP over the command table.
//
//   COMMAND LIST [FILTERBY PATTERN|ACLCAT|MODULE value] -> row names in table order
//   COMMAND GETKEYS command arg... -> the key arguments of that command line

#include <algorithm>

#include "args.hpp"
#include "router.hpp"

namespace tarvik::cache {

CommandOutcome command_command(CacheState&, const CommandContext&, Argv& argv) {
  if (argv.size() < 2) return RespReply::error("ERR unknown subcommand ''. Try COMMAND HELP.");
  std::string sub = upper_arg(argv[1]);
  const auto table = command_table();
  if (sub == "COUNT") return RespReply::integer_of(static_cast<std::int64_t>(table.size()));
  if (sub == "LIST") {
    std::string kind, value;
    if (argv.size() != 2) {
      if (argv.size() != 5 || !eq_ignore_case(argv[2], "FILTERBY")) return syntax_error_reply();
      kind = upper_arg(argv[3]);
      value = lower_ascii(lossy_utf8(argv[4]));
    }
    std::vector<RespReply> out;
    for (const auto& row : table) {
      bool pass = true;
      if (kind == "PATTERN") {
        pass = glob_match(value, row.name);
      } else if (kind == "ACLCAT") {
        auto cats = CommandSpec::acl_categories(row);
        pass = std::find(cats.begin(), cats.end(), value) != cats.end();
      } else if (kind == "MODULE") {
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
    Argv full(argv.begin() + 2, argv.end());
    auto n = static_cast<std::int64_t>(full.size());
    if ((row->arity >= 0 && n != row->arity) || (row->arity < 0 && n < -row->arity))
      return RespReply::error("ERR Invalid number of arguments specified for command");
    auto keys = CommandSpec::key_positions(*row, full, full.size());
    if (keys.empty()) return RespReply::error("ERR The command has no key arguments");
    std::vector<RespReply> out;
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
