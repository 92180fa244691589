// EVAL and its family, SCRIPT and the script cache they share.

#include <cstdint>
#include <cstring>

#include <algorithm>

#include "args.hpp"
#include "script_run.hpp"
#include "tarvik-cache/script/script.hpp"
#include "tarvik-json/reader.hpp"

namespace tarvik::cache {

namespace {

// Runs the scripting commands and turns the script cache into a saved record and back.
// scripting_command picks a handler by command name: the EVAL family goes to eval_family, SCRIPT
// to script_container, and the function commands to function_command. EVAL and SCRIPT LOAD store a
// body under the caller's namespace and its SHA-1 digest, and EVALSHA finds it again by that pair.
// Whatever changes the cache also sets snapshot_dirty, so that the change reaches the next
// snapshot.
std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// A digest as cache key: the lookup text of EVALSHA and SCRIPT EXISTS.
std::string digest_key(std::string_view raw) { return lower_ascii(lossy_utf8(raw)); }

// Whose scripts a caller sees: its key namespace.
std::string script_namespace(const CommandContext& ctx) {
  // Drops the first two bytes of the key prefix: a prefix of 5 bytes gives a name of 3. A prefix
  // of two bytes or fewer gives the empty name, which scripts_to_json writes in its short form.
  return ctx.key_prefix.size() > 2 ? std::string(ctx.key_prefix.substr(2)) : std::string();
}

// Gets the body from the cache or the arguments, then runs both kinds the same way. The caller
// must pass at least three arguments, since args[1] and args[2] are read without a size check.
RespReply eval_family(CacheState& st, const CommandContext& ctx, std::string_view name,
                      const Argv& args) {
  bool read_only = name.ends_with("_ro");
  auto numkeys = int_arg(args[2]);
  if (!numkeys) return not_integer_reply();
  if (*numkeys < 0) return RespReply::error("ERR Number of keys can't be negative");
  // The 3 stands for the command name, the body or digest, and the key count: 2 keys need at least
  // 5 arguments. Negative counts must be gone by now, because -1 would wrap to 2 in this sum and
  // pass.
  if (static_cast<std::uint64_t>(*numkeys) + 3 > args.size())
    return RespReply::error("ERR Number of keys can't be greater than number of args");
  std::string body;
  std::variant<ScriptShebang, std::string> shebang;
  if (name.starts_with("evalsha")) {
    const std::string* found = st.scripts.find(script_namespace(ctx), digest_key(args[1]));
    if (!found) return RespReply::error("NOSCRIPT No matching script. Please use EVAL.");
    // Copied, so that the text being run does not hang on the cache entry.
    body = *found;
    shebang = read_script_shebang(body);
  } else {
    body = args[1];
    // A body whose first line names an engine, option or flag that is not known is refused
    // before it is cached, like any other bad argument.
    shebang = read_script_shebang(body);
    if (auto* e = std::get_if<std::string>(&shebang)) return RespReply::error(*e);
    // Cached before it runs, so a script that fails in run_script can still be called by its
    // digest.
    st.scripts.add(script_namespace(ctx), sha1_hex(body), body);
    // Set even when the body was known: the next snapshot pass saves the script cache.
    st.snapshot_dirty = true;
  }
  // EVAL has already returned on this error; the check here serves EVALSHA, and makes the std::get
  // below certain to succeed.
  if (auto* e = std::get_if<std::string>(&shebang)) return RespReply::error(*e);
  // Either the command name or the script's own flag is enough to forbid writes; neither can lift
  // the other's ban.
  read_only = read_only || std::get<ScriptShebang>(shebang).no_writes;
  auto n = static_cast<std::size_t>(*numkeys);
  std::vector<Bytes> keys, argv;
  const Bytes& prefix = ctx.key_prefix;
  for (std::size_t i = 3; i < 3 + n; ++i) {
    const Bytes& k = args[i];
    // The script sees its keys without the namespace prefix; a key that lacks the prefix is passed
    // on as it is.
    keys.push_back(k.starts_with(prefix) ? k.substr(prefix.size()) : k);
  }
  // With 2 keys and 6 arguments, args[3] and args[4] are keys and args[5] is the only entry here.
  for (std::size_t i = 3 + n; i < args.size(); ++i) argv.push_back(args[i]);
  RespReply out;
  run_script(out, st, ctx, body, keys, argv, read_only, std::nullopt);
  return out;
}

RespReply script_container(CacheState& st, const CommandContext& ctx, const Argv& args) {
  std::string sub = upper_arg(args[1]);
  if (sub == "HELP")
    return help_reply({"SCRIPT <subcommand> [<arg> [value] [opt] ...]. Subcommands are:",
                       "EXISTS <sha1> [<sha1> ...]", "FLUSH [ASYNC|SYNC]", "KILL",
                       "LOAD <script>"});
  if (sub == "LOAD") {
    if (args.size() < 3) return syntax_error_reply();
    auto shebang = read_script_shebang(args[2]);
    if (auto* e = std::get_if<std::string>(&shebang)) return RespReply::error(*e);
    // Unlike EVAL, LOAD does not run the body, so it is compiled here to keep a script with a
    // syntax error out of the cache.
    if (auto failed = compile_script_check(args[2]))
      return RespReply::error("ERR Error compiling script (new function): " +
                              trim_script_error_prefixes(*failed));
    std::string digest = sha1_hex(args[2]);
    st.scripts.add(script_namespace(ctx), digest, args[2]);
    st.snapshot_dirty = true;
    return RespReply::bulk(std::move(digest));
  }
  if (sub == "EXISTS") {
    std::vector<RespReply> found;
    // One integer for each digest, in the order asked, repeats included; a script cached in
    // another namespace counts as absent.
    for (std::size_t i = 2; i < args.size(); ++i)
      found.push_back(RespReply::integer_of(st.scripts.contains(script_namespace(ctx), digest_key(args[i])) ? 1 : 0));
    return RespReply::array(std::move(found));
  }
  if (sub == "FLUSH") {
    // Needs admin rights because the clear below is not limited to the caller's namespace.
    if (!ctx.admin)
      return RespReply::error("NOPERM this user has no permissions to run the 'script|flush' command");
    st.scripts.clear();
    st.snapshot_dirty = true;
    return RespReply::ok();
  }
  if (sub == "KILL") return kill_running_script(st, ctx, false);
  if (sub == "DEBUG") return RespReply::error("ERR SCRIPT DEBUG is not supported here");
  return RespReply::error("ERR unknown subcommand '" + sub + "'. Try SCRIPT HELP.");
}

}  // namespace

// The bodies as hexadecimal strings (a body need not be UTF-8), each of a namespace as a pair of
// the namespace and the body, in that form too; the digests are computed again when the record
// is read.
std::string scripts_to_json(const ScriptCache& scripts) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto hex = [](std::string& out, std::string_view bytes) {
    out += '"';
    for (char ch : bytes) {
      // Plain char may be signed, and a byte such as 0xE9 would then shift to a negative index; as
      // unsigned it gives "e9".
      auto c = static_cast<unsigned char>(ch);
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    out += '"';
  };
  std::string out = "[";
  bool first = true;
  for (const auto& item : scripts.items()) {
    if (!first) out += ',';
    first = false;
    // The empty namespace is written as a bare string, not a pair: body "ab" becomes "6162", and
    // in namespace "ns" it becomes ["6e73","6162"].
    if (item.ns.empty()) {
      hex(out, item.body);
      continue;
    }
    out += '[';
    hex(out, item.ns);
    out += ',';
    hex(out, item.body);
    out += ']';
  }
  out += ']';
  return out;
}

// All or nothing: one malformed item makes the whole result nullopt, while an empty array gives an
// empty list.
std::optional<std::vector<ScriptCache::Item>> scripts_from_json(std::string_view text) {
  auto parsed = json::parse_json_value(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    // Only the lower-case digits that scripts_to_json writes are accepted.
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  auto unhex = [&](const json::JsonValue& v) -> std::optional<std::string> {
    if (!v.is_string() || v.as_string().size() % 2 != 0) return std::nullopt;
    const std::string& hex = v.as_string();
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "6a" gives 6 * 16 + 10 = 106, the byte 'j'.
      bytes.push_back(static_cast<char>(hi * 16 + lo));
    }
    return bytes;
  };
  std::vector<ScriptCache::Item> items;
  for (const auto& item : parsed->as_array()) {
    ScriptCache::Item out;
    if (item.is_array() && item.as_array().size() == 2) {
      auto ns = unhex(item.as_array()[0]);
      auto body = unhex(item.as_array()[1]);
      if (!ns || !body) return std::nullopt;
      out = {std::move(*ns), std::move(*body)};
    } else {
      // An array that is not a pair also lands here and is refused by unhex, which takes strings
      // only.
      auto body = unhex(item);
      if (!body) return std::nullopt;
      out.body = std::move(*body);
    }
    items.push_back(std::move(out));
  }
  return items;
}

// Gives 40 lower-case digits, the form to which digest_key brings a digest sent by a client.
std::string sha1_hex(std::string_view bytes) {
  std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::string msg(bytes);
  std::uint64_t bit_len = static_cast<std::uint64_t>(bytes.size()) * 8;
  // Pads to whole 64-byte blocks with one 0x80 byte, zeros and the 8-byte bit length. A 3-byte
  // text fills one block; a 56-byte text no longer leaves room for the length and takes two.
  msg.push_back(static_cast<char>(0x80));
  while (msg.size() % 64 != 56) msg.push_back('\0');
  for (int i = 7; i >= 0; --i) msg.push_back(static_cast<char>((bit_len >> (i * 8)) & 0xFF));
  for (std::size_t off = 0; off < msg.size(); off += 64) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      const auto* p = reinterpret_cast<const unsigned char*>(msg.data() + off + 4 * i);
      // Words are put together high byte first, so the digest does not depend on the machine's
      // byte order.
      w[i] = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
             (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
    }
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f, k;
      if (i < 20) f = (b & c) | (~b & d), k = 0x5A827999;
      else if (i < 40) f = b ^ c ^ d, k = 0x6ED9EBA1;
      else if (i < 60) f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
      else f = b ^ c ^ d, k = 0xCA62C1D6;
      std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
      // The order matters: each variable must take its neighbour's old value before that neighbour
      // is overwritten, which is why t is computed first.
      e = d, d = c, c = rotl(b, 30), b = a, a = t;
    }
    // Each block starts from the sums of the one before, so blocks must be processed in order.
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto v : h)
    for (int s = 28; s >= 0; s -= 4) out.push_back(kHex[(v >> s) & 0xF]);
  return out;
}

// Strips repeated prefixes, but in a fixed order: a "lua error: " that follows a "runtime error: "
// stays. The numbers removed are the lengths of the two texts.
std::string trim_script_error_prefixes(std::string_view text) {
  while (text.starts_with("lua error: ")) text.remove_prefix(11);
  while (text.starts_with("runtime error: ")) text.remove_prefix(15);
  return std::string(text);
}

// Names are compared exactly, so they must arrive in lower case.
RespReply scripting_command(CacheState& st, const CommandContext& ctx, std::string_view name,
                            const Argv& args) {
  if (name == "eval" || name == "eval_ro" || name == "evalsha" || name == "evalsha_ro")
    return eval_family(st, ctx, name, args);
  if (name == "script") return script_container(st, ctx, args);
  if (name == "function" || name == "fcall" || name == "fcall_ro") return function_command(st, ctx, name, args);
  return RespReply::error("ERR unknown command '" + std::string(name) + "'");
}

}  // namespace tarvik::cache
