// A script body may open with a "#!lua" line naming its flags, as function libraries do; the
// line is read here and left out of what the interpreter compiles.

#include <array>

#include "script_run.hpp"

namespace tarvik::cache {

namespace {

constexpr std::array<std::string_view, 5> kScriptFlags = {"no-writes", "allow-oom", "allow-stale", "no-cluster",
                                                          "allow-cross-slot-keys"};

}  // namespace

std::variant<ScriptShebang, std::string> read_script_shebang(std::string_view body) {
  ScriptShebang out;
  if (!body.starts_with("#!")) return out;
  out.present = true;
  const std::size_t lf = body.find('\n');
  if (lf == std::string_view::npos) return std::string("ERR Invalid script shebang");
  std::string_view line = body.substr(0, lf);
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::size_t at = line.find(' ');
  if (line.substr(0, at) != "#!lua")
    return "ERR Unexpected engine in script shebang: " + std::string(line.substr(0, at));
  while (at != std::string_view::npos) {
    const std::size_t start = at + 1;
    at = line.find(' ', start);
    std::string_view option = line.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (option.empty()) continue;
    if (!option.starts_with("flags=")) return "ERR Unknown lua shebang option: " + std::string(option);
    option.remove_prefix(6);
    while (!option.empty()) {
      const std::size_t comma = option.find(',');
      std::string_view flag = option.substr(0, comma);
      option = comma == std::string_view::npos ? std::string_view() : option.substr(comma + 1);
      if (flag.empty()) continue;
      bool known = false;
      for (auto f : kScriptFlags) known = known || f == flag;
      if (!known) return "ERR Unexpected flag in script shebang: " + std::string(flag);
      if (flag == "no-writes") out.no_writes = true;
    }
  }
  return out;
}

std::string_view script_chunk(std::string_view body, std::string& storage) {
  if (!body.starts_with("#!")) return body;
  // The line becomes a comment, so the interpreter's line numbers stay those of the body.
  storage.assign("--");
  storage.append(body);
  return storage;
}

}  // namespace tarvik::cache
