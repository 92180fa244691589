#pragma once

// Lua scripts of the cache: EVAL and its family, SCRIPT and the script cache, and the runner
// that executes one script at a time in an interpreter under the cache's lock.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik-cache/resp.hpp"
#include "tarvik-cache/state.hpp"

namespace tarvik::cache {

// The handler of the scripting group: eval, eval_ro, evalsha, evalsha_ro, script, function,
// fcall and fcall_ro. `name` is the table row's lower-case name.
RespReply scripting_command(CacheState& st, const CommandContext& ctx, std::string_view name,
                            const Argv& args);

// SHA-1 of the bytes as 40 lower-case hexadecimal digits.
std::string sha1_hex(std::string_view bytes);

// Removes every leading "lua error: ", then every leading "runtime error: ".
std::string trim_script_error_prefixes(std::string_view text);

// Compiles a body as the chunk "user_script" without running it; the error text on failure.
std::optional<std::string> compile_script_check(std::string_view body);

// The reply of a script's error text: kept when it starts with a known error code, else
// prefixed with "ERR ".
RespReply script_error_reply(std::string_view text);

// Runs one script (or, with a function name, one function of a library's code) and writes
// its one reply into out. Never fails otherwise: every failure is an error reply.
void run_script(RespReply& out, CacheState& st, const CommandContext& ctx, std::string_view code,
                const std::vector<Bytes>& keys, const std::vector<Bytes>& args, bool read_only,
                std::optional<std::string> function_name);

// An EVAL's interpreter, taken from the cache's interpreters (a new one when none is free),
// with its body compiled, made ready without the store's lock so that the lock is held only
// while the script runs. Used by the one EVAL of that body it was made for
// (CommandContext::prepared_script), then reset and given back (or closed, when its run was
// stopped or it grew large).
struct PreparedScriptDeleter {
  void operator()(PreparedScript* p) const;
};
using PreparedScriptPtr = std::unique_ptr<PreparedScript, PreparedScriptDeleter>;
PreparedScriptPtr prepare_script(const std::shared_ptr<ScriptInterpreters>& pool, std::string_view body);
// The prepared script of a request when it is an EVAL or EVAL_RO with a body; none otherwise.
PreparedScriptPtr prepare_script_for(const std::shared_ptr<ScriptInterpreters>& pool, std::string_view command_name,
                                     const Argv& request);
// How many interpreters the cache has made so far.
std::uint64_t script_interpreters_made(const ScriptInterpreters& pool);

// No cache setting lets a script run longer than the upper bound: a tenant's CONFIG SET
// cannot hold the cache's lock, and the thread its connections share, past the server's own.
inline constexpr std::uint64_t kScriptTimeLimitMinMs = 100;
inline constexpr std::uint64_t kScriptTimeLimitMaxMs = 5000;
std::uint64_t script_time_limit(const Config& config);

// SCRIPT KILL (function false) or FUNCTION KILL of the script running in the cache: called
// without the store lock, which the script holds. Only the caller's own namespace's script
// can be stopped, unless the caller is an admin.
RespReply kill_running_script(CacheState& st, const CommandContext& ctx, bool function);

// The text of a float wherever scripts turn one into text: 15 significant digits.
std::string format_script_number(double x);

}  // namespace tarvik::cache
