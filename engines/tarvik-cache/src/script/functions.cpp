// FUNCTION LOAD [REPLACE] code | DELETE name | FLUSH | LIST [LIBRARYNAME p] [WITHCODE] | STATS |
// KILL | HELP, and FCALL / FCALL_RO function numkeys key... arg...
//
// Loading, replacing and removing libraries needs an admin caller: a library's code later runs
// with the rights of whoever calls its functions, so one tenant must not be able to plant or
// swap code that another runs.

#include "args.hpp"
#include "script_run.hpp"
#include "tarvik-cache/script/script.hpp"

namespace tarvik::cache {

namespace {

// FUNCTION DUMP puts this in front of the JSON, and RESTORE requires it and strips it. Changing it
// makes payloads dumped earlier unrestorable.
constexpr std::string_view kDumpMagic = "TARVIKFN1";

RespReply noperm(std::string_view sub) {
  return RespReply::error("NOPERM this user has no permissions to run the 'function|" + std::string(sub) +
                          "' command");
}

// The cast matters: isalnum is undefined for the negative values a signed char takes above 0x7f.
bool valid_library_name(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

// Splits at any run of whitespace and yields no empty pieces, so "  name=a  " gives just "name=a".
// unicode_space_at returns the byte length of the space at i, or 0 when there is none, which lets
// i step over multi-byte spaces whole.
std::vector<std::string> split_unicode_space(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t space = unicode_space_at(s, i)) {
      // A moved-from string has no guaranteed content, hence the clear after it.
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      i += space;
    } else {
      cur += s[i++];
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Every check comes before the one insertion, so a failed load, with REPLACE too, leaves the
// present libraries as they were. The cheap checks of the first line run before the code itself is
// run.
RespReply function_load(CacheState& st, const Argv& args) {
  Bytes code;
  bool replace = false;
  if (args.size() == 3) {
    code = args[2];
  } else if (args.size() == 4 && eq_ignore_case(args[2], "REPLACE")) {
    code = args[3];
    replace = true;
  } else {
    return RespReply::error("ERR wrong number of arguments for 'function|load' command");
  }
  // Only the metadata line is read from this repaired text; the bytes as sent are what is run and
  // stored.
  const std::string text = lossy_utf8(code);
  std::string_view first = text;
  if (auto lf = first.find('\n'); lf != std::string_view::npos) first = first.substr(0, lf);
  if (first.ends_with('\r')) first.remove_suffix(1);
  // The engine's name and the key are read without regard to case ("#!LUA NAME=lib"), as
  // libraries written for other servers spell them either way.
  if (text.empty() || first.size() < 5 || !eq_ignore_case(first.substr(0, 5), "#!lua"))
    return RespReply::error("ERR Missing library metadata");
  std::optional<std::string> name;
  // For "#!lua name=mylib" the rest is " name=mylib", one piece, split at '=' into the key and
  // "mylib". Any other key is an error, and if name is given twice the last one counts.
  for (const auto& piece : split_unicode_space(first.substr(5))) {
    auto eq = piece.find('=');
    if (eq == std::string::npos || !eq_ignore_case(std::string_view(piece).substr(0, eq), "name"))
      return RespReply::error("ERR Invalid metadata value given: " + piece);
    name = piece.substr(eq + 1);
  }
  if (!name) return RespReply::error("ERR Library name was not given");
  if (!valid_library_name(*name))
    return RespReply::error(
        "ERR Library names can only contain letters, numbers, or underscores(_) and must be at least one character long");

  // Runs the library's top level in an interpreter of its own, under the script time and memory
  // limits, to collect the functions it registers. The result is either those functions or the
  // error reply to send.
  auto loaded = load_library_functions(st, code);
  if (auto* failed = std::get_if<RespReply>(&loaded)) return std::move(*failed);
  auto& functions = std::get<std::vector<LibraryFunction>>(loaded);
  if (functions.empty()) return RespReply::error("ERR No functions registered");
  if (st.libraries.contains(*name) && !replace) return RespReply::error("ERR Library '" + *name + "' already exists");
  // Function names must be unique across libraries, ignoring case, because fcall takes the first
  // match it meets in map order.
  for (const auto& f : functions)
    for (const auto& [other_name, other] : st.libraries) {
      // The library being replaced is skipped, since its old functions go away with it; otherwise
      // reloading the same code would clash with itself.
      if (other_name == *name) continue;
      for (const auto& g : other.functions)
        if (eq_ignore_case(g.name, f.name)) return RespReply::error("ERR Function " + f.name + " already exists");
    }
  // The functions are moved only here, after the loop above has finished with them. The key and
  // the library's own name are set alike, as the dump relies on the latter.
  st.libraries.insert_or_assign(*name, Library{*name, "lua", code, std::move(functions)});
  st.snapshot_dirty = true;
  return RespReply::bulk(*name);
}

// Options start at index 2, after the command and subcommand. LIBRARYNAME with no pattern after it
// is a syntax error, and a repeated one overrides the earlier pattern.
RespReply function_list(CacheState& st, const Argv& args) {
  bool with_code = false;
  std::optional<Bytes> pattern;
  for (std::size_t i = 2; i < args.size(); ++i) {
    std::string option = upper_arg(args[i]);
    if (option == "WITHCODE") {
      with_code = true;
    } else if (option == "LIBRARYNAME" && i + 1 < args.size()) {
      pattern = args[++i];
    } else {
      return syntax_error_reply();
    }
  }
  std::vector<RespReply> out;
  for (const auto& [name, lib] : st.libraries) {
    if (pattern && !glob_match(*pattern, name)) continue;
    std::vector<RespReply> fns;
    for (const auto& f : lib.functions) {
      std::vector<RespReply> flags;
      for (const auto& fl : f.flags) flags.push_back(RespReply::simple(fl));
      // A map reply is a flat list of alternating keys and values, so entries must be added in
      // pairs. The description is null because registration keeps only the name and flags.
      fns.push_back(RespReply::map({RespReply::bulk("name"), RespReply::bulk(f.name), RespReply::bulk("description"),
                                    RespReply::null_bulk(), RespReply::bulk("flags"), RespReply::set(std::move(flags))}));
    }
    std::vector<RespReply> entry = {RespReply::bulk("library_name"), RespReply::bulk(name), RespReply::bulk("engine"),
                                    RespReply::bulk(upper_arg(lib.engine)), RespReply::bulk("functions"),
                                    RespReply::array(std::move(fns))};
    if (with_code) {
      entry.push_back(RespReply::bulk("library_code"));
      entry.push_back(RespReply::bulk(lib.code));
    }
    out.push_back(RespReply::map(std::move(entry)));
  }
  return RespReply::array(std::move(out));
}

namespace {
// A change of the libraries goes into the journal as the command that made it, so that a
// process killed before the next snapshot loads them again as it replays.
RespReply journaled(CacheState& st, const Argv& args, RespReply reply) {
  // The caller's reply argument is evaluated before this body, so the change has been made or
  // refused by now; a refused one must not be replayed.
  if (!reply.is_error()) st.queued_records.push_back({JournalRecord::Kind::Argv, args, {}, {}, {}});
  return reply;
}
}  // namespace

// Reads args[1] at once, so the caller must pass at least two arguments. Subcommands that change
// libraries check ctx.admin before they touch anything.
RespReply function_container(CacheState& st, const CommandContext& ctx, const Argv& args) {
  // The subcommands have 4 to 7 letters. A word of another length gets a trailing space so it can
  // match none of them; the space is removed again before the error is written.
  std::string sub = args[1].size() >= 4 && args[1].size() <= 7 ? upper_arg(args[1]) : upper_arg(args[1]) + " ";
  if (sub == "HELP")
    return help_reply({"FUNCTION <subcommand> [<arg> [value] [opt] ...]. Subcommands are:", "LOAD [REPLACE] <code>",
                       "DELETE <library-name>", "FLUSH [ASYNC|SYNC]", "LIST [LIBRARYNAME <pattern>] [WITHCODE]",
                       "STATS", "DUMP", "RESTORE <payload> [FLUSH|APPEND|REPLACE]", "KILL"});
  if (sub == "LOAD") return ctx.admin ? journaled(st, args, function_load(st, args)) : noperm("load");
  if (sub == "LIST") return function_list(st, args);
  // Needs no admin check here: kill_running_script lets other callers stop only a run with their
  // own key prefix. The true restricts it to function runs, not EVAL scripts.
  if (sub == "KILL") return kill_running_script(st, ctx, true);
  if (sub == "STATS") {
    std::int64_t functions = 0;
    for (const auto& [n, lib] : st.libraries) functions += static_cast<std::int64_t>(lib.functions.size());
    return RespReply::map(
        {RespReply::bulk("running_script"), RespReply::null_bulk(), RespReply::bulk("engines"),
         RespReply::map({RespReply::bulk("LUA"),
                         RespReply::map({RespReply::bulk("libraries_count"),
                                         RespReply::integer_of(static_cast<std::int64_t>(st.libraries.size())),
                                         RespReply::bulk("functions_count"), RespReply::integer_of(functions)})})});
  }
  if (sub == "FLUSH") {
    if (!ctx.admin) return noperm("flush");
    st.libraries.clear();
    st.snapshot_dirty = true;
    return journaled(st, args, RespReply::ok());
  }
  if (sub == "DELETE") {
    if (!ctx.admin) return noperm("delete");
    if (args.size() < 3) return syntax_error_reply();
    // The name gets the same UTF-8 repair as the metadata line did at load, so it is compared in
    // the form it was stored in.
    auto it = st.libraries.find(lossy_utf8(args[2]));
    if (it == st.libraries.end()) return RespReply::error("ERR Library not found");
    st.libraries.erase(it);
    st.snapshot_dirty = true;
    return journaled(st, args, RespReply::ok());
  }
  if (sub == "DUMP") return RespReply::bulk(std::string(kDumpMagic) + libraries_to_json(st.libraries));
  if (sub == "RESTORE") {
    if (!ctx.admin) return noperm("restore");
    if (args.size() < 3) return syntax_error_reply();
    std::string policy = args.size() > 3 ? upper_arg(args[3]) : std::string("APPEND");
    if (policy != "FLUSH" && policy != "APPEND" && policy != "REPLACE")
      return RespReply::error("ERR Wrong restore policy given value should be either FLUSH, APPEND or REPLACE.");
    const Bytes& payload = args[2];
    std::optional<std::vector<Library>> libs;
    // A wrong prefix leaves libs empty, just as malformed JSON does, so both get the same error
    // below.
    if (payload.starts_with(kDumpMagic)) libs = libraries_from_json(std::string_view(payload).substr(kDumpMagic.size()));
    if (!libs) return RespReply::error("ERR payload version or checksum are wrong");
    // Clearing waits until the payload has been parsed, so a bad payload with FLUSH does not cost
    // the libraries already there.
    if (policy == "FLUSH") st.libraries.clear();
    // APPEND looks at all the names before inserting any, so a clash restores nothing. REPLACE
    // skips this and overwrites libraries of the same name.
    if (policy == "APPEND")
      for (const auto& lib : *libs)
        if (st.libraries.contains(lib.name)) return RespReply::error("ERR Library " + lib.name + " already exists");
    for (auto& lib : *libs) {
      // The key is a copy: moving the name out of the library would leave the stored entry without
      // the name that the dump writes.
      std::string name = lib.name;
      st.libraries.insert_or_assign(std::move(name), std::move(lib));
    }
    st.snapshot_dirty = true;
    return journaled(st, args, RespReply::ok());
  }
  while (sub.ends_with(' ')) sub.pop_back();
  return RespReply::error("ERR unknown subcommand '" + sub + "'. Try FUNCTION HELP.");
}

// Finds the function, settles whether the run is read-only, splits the arguments into keys and the
// rest, and has run_script run the library again and call the function. Reads args[1] and args[2]
// unchecked, so the caller must pass at least three arguments.
RespReply fcall(CacheState& st, const CommandContext& ctx, std::string_view name, const Argv& args) {
  const std::string function = lossy_utf8(args[1]);
  auto numkeys = int_arg(args[2]);
  if (!numkeys) return not_integer_reply();
  if (*numkeys < 0) return RespReply::error("ERR Number of keys can't be negative");
  // The 3 stands for the command, the function name and numkeys: with 2 keys there must be at
  // least 5 arguments. The negative case is gone by now, so the cast keeps the value and the
  // unsigned sum cannot overflow.
  if (static_cast<std::uint64_t>(*numkeys) + 3 > args.size())
    return RespReply::error("ERR Number of keys can't be greater than number of args");
  const Library* found = nullptr;
  const LibraryFunction* fn = nullptr;
  // Function names are matched without regard to ASCII case, as Redis matches them.
  for (const auto& [lib_name, lib] : st.libraries) {
    for (const auto& f : lib.functions)
      if (eq_ignore_case(f.name, function)) {
        found = &lib;
        fn = &f;
        break;
      }
    if (found) break;
  }
  if (!found) return RespReply::error("ERR Function not found");
  // The flag counts under plain FCALL too: such a function runs read-only, and its write commands
  // are refused. FCALL_RO requires the flag.
  bool no_writes = std::find(fn->flags.begin(), fn->flags.end(), "no-writes") != fn->flags.end();
  if (name == "fcall_ro" && !no_writes)
    return RespReply::error("ERR Can not execute a script with write flag using *_ro command.");
  Library lib = *found;  // the run may change the map through nothing, but holds no reference into it
  // The name as registered, not as the caller typed it: run_script looks the callback up in a Lua
  // table, where case matters, so calling "MYFN" for "myfn" would otherwise find nothing.
  const std::string registered = fn->name;
  auto n = static_cast<std::size_t>(*numkeys);
  std::vector<Bytes> keys, argv;
  // With numkeys 2, args[3] and args[4] become keys and everything from args[5] on becomes argv. A
  // key that begins with the caller's prefix loses it, so the script sees the bare name.
  for (std::size_t i = 3; i < 3 + n; ++i)
    keys.push_back(args[i].starts_with(ctx.key_prefix) ? args[i].substr(ctx.key_prefix.size()) : args[i]);
  for (std::size_t i = 3 + n; i < args.size(); ++i) argv.push_back(args[i]);
  RespReply out;
  run_script(out, st, ctx, lib.code, keys, argv, name == "fcall_ro" || no_writes, registered);
  return out;
}

}  // namespace

// The comparison is exact, so the name must arrive in lower case; anything other than "function"
// is handled as a function call.
RespReply function_command(CacheState& st, const CommandContext& ctx, std::string_view name, const Argv& args) {
  if (name == "function") return function_container(st, ctx, args);
  return fcall(st, ctx, name, args);
}

}  // namespace tarvik::cache
