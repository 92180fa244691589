#pragma once

// What the runner, the redis table and the script standard library share inside the engine.

#include <lua5.4/lua.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <optional>
#include <variant>
#include <vector>

#include "tarvik-cache/script/script.hpp"

namespace tarvik::cache {

// One run's state, reachable from every thread of its interpreter through the extra space.
struct ScriptRun {
  CacheState* state = nullptr;
  CommandContext ctx;  // the script's own command context
  bool read_only = false;
  bool resp3 = false;
  bool hook_yield = false;  // the last yield came from the step budget
  // Why the run was stopped. Once set it stays: every later step, protected call and
  // coroutine resume raises the stop again, so no script can catch it and run on.
  enum class Stop : std::uint8_t { None, Time, Memory, Killed };
  Stop stop = Stop::None;
  lua_State* thread = nullptr;
  std::chrono::steady_clock::time_point start;
  std::uint64_t limit_ms = 100;
  std::size_t bytes = 0;
  std::size_t allocated_since_look = 0;  // see the interpreter's allocator
  bool over_memory = false;
  bool function = false;  // FCALL rather than EVAL: names the KILL that stopped it
  const std::atomic<bool>* kill = nullptr;  // SCRIPT KILL / FUNCTION KILL of this run
  std::atomic<bool>* wrote = nullptr;       // marks the run as past killing, see RunningScript
  std::vector<LibraryFunction>* load_registry = nullptr;  // only while FUNCTION LOAD runs
  // Where string.format writes a number before it copies it out; made on first use.
  std::unique_ptr<char[]> format_scratch;

  bool over_time() const;
  // Sets `stop` when a limit is crossed or the run was killed; true once stopped.
  bool should_stop();
};

inline constexpr std::size_t kScriptMemoryBound = 268'435'456;

ScriptRun* script_run_of(lua_State* L);

// A fresh interpreter with the base, coroutine, math, string and table libraries, counting
// its bytes into run; nullptr when it cannot be made.
lua_State* new_script_interpreter(ScriptRun* run);

// Adds and replaces the globals of the scripts' own standard library.
void install_script_stdlib(lua_State* L);

// The conventions of the library functions. An argument as an integer, and an argument as text
// (pushed on the stack); on failure each pushes the error text and answers false.
bool script_arg_integer(lua_State* L, int idx, const char* name, std::int64_t& out);
bool script_arg_string(lua_State* L, int idx, const char* name);
// The type name of an argument; a missing one reads as nil.
const char* script_type_name(lua_State* L, int idx);
// UTF-8 text that, trimmed, is a decimal floating-point number (or inf, infinity, nan).
std::optional<double> script_decimal_number(std::string_view text);

// string.find, string.match, string.gmatch and string.gsub into the table at the stack top.
void install_script_patterns(lua_State* L);
// string.format.
int script_string_format(lua_State* L);

// The global cjson table and its null sentinel.
void install_script_cjson(lua_State* L);

// The table the host reads and writes the globals in, pushed: once the environment is sealed
// (see seal_script_environment) it is not the _G scripts see.
void push_script_globals_store(lua_State* L);
// Whether the value at idx is one of the tables a script may read but not change.
bool script_table_readonly(lua_State* L, int idx);
// Makes the globals and the library tables read-only for everything loaded afterwards: a
// script keeps its state in locals and in tables of its own, and leaves nothing behind for
// the next script of the same interpreter. Done once per interpreter, before any script is
// compiled; the host still sets globals in the store.
void seal_script_environment(lua_State* L);

// Runs a library's top level for FUNCTION LOAD: the functions it registered, or the error.
// A body's "#!lua flags=..." line: whether it is there and whether it asks for no writes, or
// the error reply text for an engine, option or flag that is not known.
struct ScriptShebang {
  bool present = false;
  bool no_writes = false;
};
std::variant<ScriptShebang, std::string> read_script_shebang(std::string_view body);
// What the interpreter compiles of a body: the body itself, or with its "#!" line made a
// comment (kept in storage).
std::string_view script_chunk(std::string_view body, std::string& storage);

std::variant<std::vector<LibraryFunction>, RespReply> load_library_functions(CacheState& st, std::string_view code);

// The JSON array of the libraries (FUNCTION DUMP after its magic, and the snapshot record).
std::string libraries_to_json(const std::map<std::string, Library>& libraries);
std::optional<std::vector<Library>> libraries_from_json(std::string_view text);

// The script cache as the snapshot keeps it: the record and the bodies read back from it.
std::string scripts_to_json(const ScriptCache& scripts);
std::optional<std::vector<ScriptCache::Item>> scripts_from_json(std::string_view text);

// FUNCTION and FCALL / FCALL_RO.
RespReply function_command(CacheState& st, const CommandContext& ctx, std::string_view name, const Argv& args);

// Raises a script error whose value is exactly the text.
[[noreturn]] void raise_script_text(lua_State* L, const char* text);
// Raises the stop of a run whose `stop` is set (see ScriptRun::stop).
[[noreturn]] void raise_script_stop(lua_State* L);

}  // namespace tarvik::cache
