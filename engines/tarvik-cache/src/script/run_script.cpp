// The runner: an interpreter per script run, reused for the next EVAL of its cache (a function
// call gets a fresh one), driven in steps of a fixed budget so the time
// limit and the memory bound are looked at between steps; and the redis table the script
// reaches the cache through, with the conversions between replies and script values.
//
// Lua reports errors by unwinding with longjmp, which skips C++ destructors. Every function
// the interpreter calls therefore ends the lifetime of its C++ objects before it raises.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "args.hpp"
#include "script_run.hpp"
#include "tarvik-cache/script/script_fiber.hpp"

namespace tarvik::cache {

namespace {

constexpr int kStepBudget = 8192;
constexpr int kMaxNesting = 200;
constexpr std::size_t kBytesBetweenLooks = 1 << 20;

void* counting_alloc(void* ud, void* ptr, std::size_t osize, std::size_t nsize) {
  auto* run = static_cast<ScriptRun*>(ud);
  std::size_t old = ptr ? osize : 0;
  if (nsize == 0) {
    run->bytes -= old;
    std::free(ptr);
    return nullptr;
  }
  // Refused outright well past the bound, so one huge allocation cannot exhaust the host;
  // the runner reports the bound either way.
  if (nsize > old && run->bytes - old + nsize > kScriptMemoryBound + (kScriptMemoryBound / 4)) {
    run->over_memory = true;
    return nullptr;
  }
  // Work in the libraries' C code runs between the step hook's looks; what grows strings and
  // tables allocates as it goes, so the allocator looks at the time limit and SCRIPT KILL too,
  // every so many bytes. A stopped run's allocation fails, which unwinds to the runner, and
  // the runner reports the stop.
  if (nsize > old && run->thread) {
    run->allocated_since_look += nsize - old;
    if (run->allocated_since_look >= kBytesBetweenLooks) {
      run->allocated_since_look = 0;
      if (run->should_stop()) return nullptr;
    }
  }
  void* p = std::realloc(ptr, nsize);
  if (!p) return nullptr;
  run->bytes = run->bytes - old + nsize;
  return p;
}

void step_hook(lua_State* L, lua_Debug*) {
  ScriptRun* run = script_run_of(L);
  if (run->should_stop()) raise_script_stop(L);
  if (L == run->thread && lua_isyieldable(L)) {
    run->hook_yield = true;
    lua_yield(L, 0);
  }
}

// pcall, xpcall, coroutine.resume and coroutine.close catch errors; after the protected call
// returns, a stopped run raises its stop again, so a script cannot catch it and go on.
int after_protected(lua_State* L, int, lua_KContext) {
  if (script_run_of(L)->stop != ScriptRun::Stop::None) raise_script_stop(L);
  return lua_gettop(L);
}

int guarded_protected_call(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_callk(L, lua_gettop(L) - 1, LUA_MULTRET, 0, after_protected);
  return after_protected(L, LUA_OK, 0);
}

void guard_protected(lua_State* L, const char* table, const char* name, lua_CFunction guard = guarded_protected_call) {
  if (table) {
    lua_getglobal(L, table);
  } else {
    lua_pushglobaltable(L);
  }
  lua_getfield(L, -1, name);
  lua_pushcclosure(L, guard, 1);
  lua_setfield(L, -2, name);
  lua_pop(L, 1);
}

// xpcall's message handler runs before the stack unwinds; after a stop raised from the step
// hook the interpreter still has hooks off there, so a handler that never returned would never
// be stopped. A stopped run skips the script's handler and keeps the stop as the error.
int guarded_message_handler(lua_State* L) {
  if (script_run_of(L)->stop != ScriptRun::Stop::None) return 1;
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  return 1;
}

int guarded_xpcall(lua_State* L) {
  if (lua_gettop(L) >= 2) {
    lua_pushvalue(L, 2);
    lua_pushcclosure(L, guarded_message_handler, 1);
    lua_replace(L, 2);
  }
  return guarded_protected_call(L);
}

// Registry keys: the table of the read-only tables, each mapped to the table its reads go to;
// and the table the globals are kept in behind the read-only _G.
const char kReadonlyTables = 0;
const char kGlobalsStore = 0;

// The host's own reads of globals once the script has run: raw, so that a global the script
// set to nil reads as nil instead of raising outside any protected call.
int raw_global(lua_State* L, const char* name) {
  push_script_globals_store(L);
  lua_pushstring(L, name);
  const int type = lua_rawget(L, -2);
  lua_remove(L, -2);
  return type;
}

int load_user_script(lua_State* L, std::string_view body) {
  std::string storage;
  std::string_view chunk = script_chunk(body, storage);
  return luaL_loadbuffer(L, chunk.data(), chunk.size(), "@user_script");
}

// Pushes what the read-only table at idx reads from and answers true; false, with nothing
// pushed, for any other value.
bool push_readonly_target(lua_State* L, int idx) {
  if (lua_type(L, idx) != LUA_TTABLE) return false;
  idx = lua_absindex(L, idx);
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kReadonlyTables) != LUA_TTABLE) {
    lua_pop(L, 1);
    return false;
  }
  lua_pushvalue(L, idx);
  if (lua_rawget(L, -2) == LUA_TNIL) {
    lua_pop(L, 2);
    return false;
  }
  lua_remove(L, -2);
  return true;
}

int refuse_change(lua_State* L) {
  luaL_where(L, 1);  // where the assignment is
  lua_pushliteral(L, "Attempt to modify a readonly table");
  lua_concat(L, 2);
  return lua_error(L);
}

// Finalizers run with the step hook off, so one that never ends would never be stopped:
// scripts get no __gc.
int guarded_setmetatable(lua_State* L) {
  if (script_table_readonly(L, 1)) raise_script_text(L, "Attempt to modify a readonly table");
  if (lua_type(L, 2) == LUA_TTABLE) {
    lua_pushliteral(L, "__gc");
    const bool has_gc = lua_rawget(L, 2) != LUA_TNIL;
    lua_pop(L, 1);
    if (has_gc) raise_script_text(L, "__gc metamethods are not available to scripts");
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  return 1;
}

// A read-only table holds nothing itself, so rawset would give it contents of its own.
int guarded_rawset(lua_State* L) {
  if (script_table_readonly(L, 1)) raise_script_text(L, "Attempt to modify a readonly table");
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  return 1;
}

// rawget and next read a read-only table's contents where they are kept.
int read_through(lua_State* L) {
  if (push_readonly_target(L, 1)) lua_replace(L, 1);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

// pairs() of a read-only table walks what it reads from; the upvalue is the guarded next,
// which reads through the view. The view itself is the walk's state: handing out the table
// behind it would let a script change it, and an interpreter reused for the next script would
// keep the change.
int readonly_pairs(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushvalue(L, 1);
  lua_pushnil(L);
  return 3;
}

void mark_readonly(lua_State* L, int table, int target) {
  table = lua_absindex(L, table);
  target = lua_absindex(L, target);
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kReadonlyTables) != LUA_TTABLE) {
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kReadonlyTables);
  }
  lua_pushvalue(L, table);
  lua_pushvalue(L, target);
  lua_rawset(L, -3);
  lua_pop(L, 1);
}

// The metatable of a read-only table that reads from the value at `target` (a table, or none
// when it reads nothing), with `protect` as what getmetatable answers.
void push_readonly_metatable(lua_State* L, int target, int next_fn) {
  lua_createtable(L, 0, 4);
  if (target) {
    lua_pushvalue(L, target);
    lua_setfield(L, -2, "__index");
  }
  lua_pushcfunction(L, refuse_change);
  lua_setfield(L, -2, "__newindex");
  lua_pushvalue(L, next_fn);
  lua_pushcclosure(L, readonly_pairs, 1);
  lua_setfield(L, -2, "__pairs");
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
}

// Pushes an empty table that reads through to the table at idx and refuses every change.
void push_readonly_view(lua_State* L, int idx, int next_fn) {
  idx = lua_absindex(L, idx);
  lua_newtable(L);
  push_readonly_metatable(L, idx, next_fn);
  lua_setmetatable(L, -2);
  mark_readonly(L, -1, idx);
}

// The globals the host keeps for itself: each run's, or the tables it fills while a library
// registers its functions.
bool host_global(std::string_view name) {
  return name == "KEYS" || name == "ARGV" || name == "__tarvik_functions" || name == "_G" || name == "__cjson_null";
}

int lua_rawgetfield_type(lua_State* L, int idx, const char* field) {
  idx = lua_absindex(L, idx);
  lua_pushstring(L, field);
  return lua_rawget(L, idx);
}

void push_bytes(lua_State* L, const std::string& s) { lua_pushlstring(L, s.data(), s.size()); }

void push_error_table(lua_State* L, const std::string& text) {
  lua_createtable(L, 0, 1);
  push_bytes(L, text);
  lua_setfield(L, -2, "err");
}

void reply_to_lua(lua_State* L, const RespReply& r, bool resp3) {
  luaL_checkstack(L, 4, "reply nested too deeply");
  using K = RespReply::Kind;
  auto push_list = [&](const std::vector<RespReply>& elems) {
    lua_createtable(L, static_cast<int>(elems.size()), 0);
    for (std::size_t i = 0; i < elems.size(); ++i) {
      reply_to_lua(L, elems[i], resp3);
      lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
  };
  switch (r.kind) {
    case K::Simple:
      lua_createtable(L, 0, 1);
      push_bytes(L, r.text);
      lua_setfield(L, -2, "ok");
      return;
    case K::Error: push_error_table(L, r.text); return;
    case K::Integer: lua_pushinteger(L, r.integer); return;
    case K::Bulk:
      if (r.present) push_bytes(L, r.text);
      else if (resp3) lua_pushnil(L);
      else lua_pushboolean(L, 0);
      return;
    case K::Array:
      if (r.present) push_list(r.elems);
      else if (resp3) lua_pushnil(L);
      else lua_pushboolean(L, 0);
      return;
    case K::Null:
      if (resp3) lua_pushnil(L);
      else lua_pushboolean(L, 0);
      return;
    case K::Double:
      if (!resp3) {
        push_bytes(L, format_double(r.number));
        return;
      }
      lua_createtable(L, 0, 1);
      lua_pushnumber(L, r.number);
      lua_setfield(L, -2, "double");
      return;
    case K::Boolean:
      if (resp3) lua_pushboolean(L, r.flag);
      else lua_pushinteger(L, r.flag ? 1 : 0);
      return;
    case K::Map:
    case K::Set:
      if (!resp3) {
        push_list(r.elems);
        return;
      }
      lua_createtable(L, 0, 1);
      lua_createtable(L, 0, static_cast<int>(r.elems.size()));
      if (r.kind == K::Map) {
        for (std::size_t i = 0; i + 1 < r.elems.size(); i += 2) {
          reply_to_lua(L, r.elems[i], resp3);
          if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            continue;
          }
          reply_to_lua(L, r.elems[i + 1], resp3);
          lua_rawset(L, -3);
        }
      } else {
        for (const auto& m : r.elems) {
          reply_to_lua(L, m, resp3);
          if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            continue;
          }
          lua_pushboolean(L, 1);
          lua_rawset(L, -3);
        }
      }
      lua_setfield(L, -2, r.kind == K::Map ? "map" : "set");
      return;
    case K::Verbatim: push_bytes(L, r.text); return;
    case K::Push: push_list(r.elems); return;
    case K::BigNumber:
      if (!resp3) {
        push_bytes(L, r.text);
        return;
      }
      lua_createtable(L, 0, 1);
      push_bytes(L, r.text);
      lua_setfield(L, -2, "big_number");
      return;
  }
}

std::int64_t float_to_integer(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

std::string string_at(lua_State* L, int idx) {
  std::size_t n = 0;
  const char* s = lua_tolstring(L, idx, &n);
  return std::string(s, n);
}

// What a script's result may take once made a reply. A result is counted element by element,
// as the same string or table may appear in it any number of times: a table holding itself
// twice, or a string of a megabyte a thousand times, costs the script almost nothing to hold
// and would cost the server without end to answer.
constexpr std::size_t kMaxResultBytes = 2 * kScriptMemoryBound;

// What is measured is the reply as the server holds it, not its encoding: a table of small
// integers takes several times its wire size, and the refusal says so.
std::string result_too_large_text() {
  return "ERR script result too large: as a reply it would take more than " +
         std::to_string(kMaxResultBytes >> 20) + " MiB of server memory (" + std::to_string(sizeof(RespReply)) +
         " bytes for each element besides its strings)";
}

struct ResultBudget {
  std::size_t left = kMaxResultBytes;
  bool exceeded = false;
  // False once the result has grown past the bound; what is made after that is thrown away.
  bool take(std::size_t bytes) {
    if (exceeded || bytes > left) {
      exceeded = true;
      return false;
    }
    left -= bytes;
    return true;
  }
};

// The value at idx as a reply; tables nested deeper than kMaxNesting end the conversion.
RespReply lua_to_reply(lua_State* L, int idx, bool resp3, ResultBudget& budget, int depth = 0) {
  idx = lua_absindex(L, idx);
  if (!budget.take(sizeof(RespReply))) return RespReply::null_bulk();
  switch (lua_type(L, idx)) {
    case LUA_TNIL: return RespReply::null_bulk();
    case LUA_TBOOLEAN:
      if (resp3) return RespReply::boolean(lua_toboolean(L, idx));
      return lua_toboolean(L, idx) ? RespReply::integer_of(1) : RespReply::null_bulk();
    case LUA_TNUMBER:
      if (lua_isinteger(L, idx)) return RespReply::integer_of(lua_tointeger(L, idx));
      return RespReply::integer_of(float_to_integer(lua_tonumber(L, idx)));
    case LUA_TSTRING: {
      std::size_t n = 0;
      lua_tolstring(L, idx, &n);
      if (!budget.take(n)) return RespReply::null_bulk();
      return RespReply::bulk(string_at(L, idx));
    }
    case LUA_TTABLE: break;
    default: return RespReply::null_bulk();
  }
  if (depth >= kMaxNesting || !lua_checkstack(L, 4))
    return RespReply::error("ERR reached the nesting limit of script results");
  if (lua_rawgetfield_type(L, idx, "err") == LUA_TSTRING) {
    RespReply r =
        budget.take(lua_rawlen(L, -1)) ? RespReply::error(lossy_utf8(string_at(L, -1))) : RespReply::null_bulk();
    lua_pop(L, 1);
    return r;
  }
  lua_pop(L, 1);
  if (lua_rawgetfield_type(L, idx, "ok") == LUA_TSTRING) {
    RespReply r = budget.take(lua_rawlen(L, -1)) ? RespReply::simple(string_at(L, -1)) : RespReply::null_bulk();
    lua_pop(L, 1);
    return r;
  }
  lua_pop(L, 1);
  if (lua_rawgetfield_type(L, idx, "double") == LUA_TNUMBER) {
    RespReply r = RespReply::dbl(lua_tonumber(L, -1));
    lua_pop(L, 1);
    return r;
  }
  lua_pop(L, 1);
  for (const char* field : {"map", "set"}) {
    if (lua_rawgetfield_type(L, idx, field) == LUA_TTABLE) {
      bool is_map = field[0] == 'm';
      std::vector<RespReply> elems;
      int t = lua_gettop(L);
      lua_pushnil(L);
      while (lua_next(L, t) != 0) {
        elems.push_back(lua_to_reply(L, -2, resp3, budget, depth + 1));
        if (is_map) elems.push_back(lua_to_reply(L, -1, resp3, budget, depth + 1));
        lua_pop(L, 1);
        if (budget.exceeded) {
          lua_pop(L, 2);
          return RespReply::null_bulk();
        }
      }
      lua_pop(L, 1);
      return is_map ? RespReply::map(std::move(elems)) : RespReply::set(std::move(elems));
    }
    lua_pop(L, 1);
  }
  std::vector<RespReply> elems;
  for (lua_Integer i = 1;; ++i) {
    if (lua_rawgeti(L, idx, i) == LUA_TNIL) {
      lua_pop(L, 1);
      break;
    }
    elems.push_back(lua_to_reply(L, -1, resp3, budget, depth + 1));
    lua_pop(L, 1);
    if (budget.exceeded) return RespReply::null_bulk();
  }
  return RespReply::array(std::move(elems));
}

// The uncaught error value of a script as text.
std::string error_value_text(lua_State* L, int idx) {
  switch (lua_type(L, idx)) {
    case LUA_TSTRING: return lossy_utf8(string_at(L, idx));
    case LUA_TTABLE: {
      std::string out = "table";
      if (lua_rawgetfield_type(L, idx, "err") == LUA_TSTRING) out = string_at(L, -1);
      lua_pop(L, 1);
      return out;
    }
    default: {
      std::size_t n = 0;
      const char* s = luaL_tolstring(L, idx, &n);
      std::string out(s, n);
      lua_pop(L, 1);
      return out;
    }
  }
}

bool parse_db_index(std::string_view s, std::int64_t& out) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return false;
  unsigned long long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    if (v > (9223372036854775808ull - static_cast<unsigned>(s[i] - '0')) / 10) return false;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  if (!neg && v > 9223372036854775807ull) return false;
  out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

// The answer to one command of a script: a reply, or a refusal message raised as an error.
struct Answer {
  RespReply reply;
  std::optional<std::string> refusal;
};

Answer serve_script_request(ScriptRun& run, const Argv* argv) {
  if (!argv) return {{}, "Lua redis lib command arguments must be strings or integers"};
  if (argv->empty()) return {{}, "Please specify at least one argument for this redis lib call"};
  std::string name = lower_ascii(lossy_utf8((*argv)[0]));
  if (name == "select") {
    std::int64_t db = 0;
    if (argv->size() < 2 || !valid_utf8((*argv)[1]) || !parse_db_index((*argv)[1], db))
      return {not_integer_reply(), std::nullopt};
    if (db < 0 || db >= 16) return {RespReply::error("ERR DB index is out of range"), std::nullopt};
    run.ctx.key_prefix = prefix_for_db(run.ctx.key_prefix, static_cast<std::uint8_t>(db));
    return {RespReply::ok(), std::nullopt};
  }
  const CommandSpec* row = CommandSpec::find(name);
  if (!row) return {{}, "Unknown Redis command called from script"};
  if (run.read_only && row->has(CMD_WRITE))
    return {{}, "Write commands are not allowed from read-only scripts."};
  if (row->has(CMD_NOSCRIPT) || row->has(CMD_CONNECTION))
    return {{}, "This Redis command is not allowed from script"};
  if (row->has(CMD_WRITE) && run.wrote) run.wrote->store(true, std::memory_order_relaxed);
  // Commands whose reply shape depends on the protocol (scores as doubles, WITHSCORES pairs)
  // answer in the one the script chose with redis.setresp, so a script sees the same values
  // whichever protocol its caller speaks.
  run.ctx.protocol = run.resp3 ? 3 : 2;
  CommandOutcome out = run.state->dispatch(run.ctx, *argv);
  if (out.block) return {RespReply::null_bulk(), std::nullopt};
  return {std::move(out.reply), std::nullopt};
}

// What the arguments of one command of a script may take together. A script passes one string
// any number of times for nothing; each copy is the server's, so a call like
// redis.call('rpush', k, unpack(many_references_to_one_big_string)) is refused instead.
constexpr std::size_t kMaxCallArgumentBytes = 2 * kScriptMemoryBound;

// A command's answer as the script gets it. Making it may take the script past its memory
// bound or meet its time limit, and the error that then unwinds must not pass over the answer
// it is made from: a reply of many megabytes would never be freed. So it is made in a protected
// call of its own, and the error raised again once the answer is gone.
struct AnswerForScript {
  const RespReply* reply;
  const std::string* error_text;  // an error table with this text instead, when set
  bool resp3;
};

int push_answer_for_script(lua_State* L) {
  const auto* made = static_cast<const AnswerForScript*>(lua_touserdata(L, 1));
  if (made->error_text) push_error_table(L, *made->error_text);
  else reply_to_lua(L, *made->reply, made->resp3);
  return 1;
}

int redis_call_common(lua_State* L, bool pcall) {
  ScriptRun* run = script_run_of(L);
  bool raise = false;
  {
    int n = lua_gettop(L);
    Argv argv;
    bool bad = false;
    bool too_large = false;
    std::size_t total = 0;
    for (int i = 1; i <= n && !bad && !too_large; ++i) {
      switch (lua_type(L, i)) {
        case LUA_TSTRING:
          total += lua_rawlen(L, i);
          if (total > kMaxCallArgumentBytes) too_large = true;
          else argv.push_back(string_at(L, i));
          break;
        case LUA_TNUMBER:
          argv.push_back(lua_isinteger(L, i) ? std::to_string(lua_tointeger(L, i))
                                             : format_script_number(lua_tonumber(L, i)));
          break;
        default: bad = true;
      }
    }
    Answer ans = too_large ? Answer{{}, "the arguments of a script's command take more than 512 MiB"}
                           : serve_script_request(*run, bad ? nullptr : &argv);
    std::string refusal;
    AnswerForScript made{&ans.reply, nullptr, run->resp3};
    if (ans.refusal) {
      refusal = "ERR " + *ans.refusal;
      made.error_text = &refusal;
      raise = !pcall;
    } else if (ans.reply.is_error() && !pcall) {
      made.error_text = &ans.reply.text;
      raise = true;
    }
    lua_pushcfunction(L, push_answer_for_script);
    lua_pushlightuserdata(L, &made);
    if (lua_pcall(L, 1, 1, 0) != LUA_OK) raise = true;  // its error, once the answer is freed
  }
  if (raise) return lua_error(L);
  return 1;
}

int redis_call(lua_State* L) { return redis_call_common(L, false); }
int redis_pcall(lua_State* L) { return redis_call_common(L, true); }

int redis_sha1hex(lua_State* L) {
  char digest[41];
  {
    std::string bytes;
    switch (lua_type(L, 1)) {
      case LUA_TSTRING: bytes = string_at(L, 1); break;
      case LUA_TNUMBER:
        bytes = lua_isinteger(L, 1) ? std::to_string(lua_tointeger(L, 1))
                                    : format_script_number(lua_tonumber(L, 1));
        break;
      default: raise_script_text(L, "wrong number or type of arguments");
    }
    std::memcpy(digest, sha1_hex(bytes).c_str(), 41);
  }
  lua_pushlstring(L, digest, 40);
  return 1;
}

// The first argument as text: a string's bytes, otherwise the interpreter's text form.
void push_reply_text(lua_State* L) {
  if (lua_type(L, 1) == LUA_TSTRING) {
    lua_pushvalue(L, 1);
    return;
  }
  if (lua_gettop(L) == 0) lua_pushnil(L);
  luaL_tolstring(L, 1, nullptr);
}

bool starts_with_code(std::string_view text) {
  std::string_view word = text.substr(0, text.find(' '));
  if (word.empty()) return false;
  for (char c : word)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

int redis_error_reply(lua_State* L) {
  push_reply_text(L);
  std::size_t n = 0;
  const char* s = lua_tolstring(L, -1, &n);
  if (!starts_with_code(std::string_view(s, n))) {
    lua_pushliteral(L, "ERR ");
    lua_insert(L, -2);
    lua_concat(L, 2);
  }
  lua_createtable(L, 0, 1);
  lua_insert(L, -2);
  lua_setfield(L, -2, "err");
  return 1;
}

int redis_status_reply(lua_State* L) {
  push_reply_text(L);
  lua_createtable(L, 0, 1);
  lua_insert(L, -2);
  lua_setfield(L, -2, "ok");
  return 1;
}

int redis_setresp(lua_State* L) {
  if (lua_type(L, 1) != LUA_TNUMBER || !lua_isinteger(L, 1) ||
      (lua_tointeger(L, 1) != 2 && lua_tointeger(L, 1) != 3))
    raise_script_text(L, "RESP version must be 2 or 3.");
  script_run_of(L)->resp3 = lua_tointeger(L, 1) == 3;
  return 0;
}

int redis_nothing(lua_State*) { return 0; }
int redis_true(lua_State* L) {
  lua_pushboolean(L, 1);
  return 1;
}
int redis_register_refused(lua_State* L) {
  raise_script_text(L, "redis.register_function can only be called on FUNCTION LOAD command");
}

// While an FCALL runs its library again: records name -> callback, with no checks (the
// library passed them when it was loaded).
int redis_register_at_call(lua_State* L) {
  if (raw_global(L, "__tarvik_functions") != LUA_TTABLE) return 0;
  int reg = lua_gettop(L);
  if (lua_type(L, 1) == LUA_TSTRING) {
    lua_pushvalue(L, 1);
    lua_pushvalue(L, 2);
    lua_settable(L, reg);
  } else if (lua_type(L, 1) == LUA_TTABLE) {
    lua_getfield(L, 1, "function_name");
    lua_getfield(L, 1, "callback");
    lua_settable(L, reg);
  }
  return 0;
}

bool valid_function_name(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

bool known_function_flag(std::string_view f) {
  return f == "no-writes" || f == "allow-oom" || f == "no-cluster" || f == "allow-stale" ||
         f == "allow-cross-slot-keys";
}

// During FUNCTION LOAD: checks one registration and adds it to the load registry. The checks
// run in their own scope, so every C++ object is gone before an error unwinds past it.
const char* check_registration(lua_State* L, ScriptRun& run, std::string& problem) {
  int kind = lua_type(L, 1);
  if (kind != LUA_TSTRING && kind != LUA_TTABLE) return "wrong number of arguments to redis.register_function";
  LibraryFunction f;
  if (kind == LUA_TSTRING) {
    f.name = lossy_utf8(string_at(L, 1));
    if (lua_type(L, 2) != LUA_TFUNCTION) return "redis.register_function must get a callback argument";
  } else {
    int t = lua_rawgetfield_type(L, 1, "function_name");
    if (t == LUA_TSTRING) f.name = lossy_utf8(string_at(L, -1));
    lua_pop(L, 1);
    if (t != LUA_TSTRING) return "redis.register_function must get a function name argument";
    t = lua_rawgetfield_type(L, 1, "callback");
    lua_pop(L, 1);
    if (t != LUA_TFUNCTION) return "redis.register_function must get a callback argument";
    if (lua_rawgetfield_type(L, 1, "flags") == LUA_TTABLE) {
      lua_pushnil(L);
      while (lua_next(L, -2) != 0) {
        if (lua_type(L, -1) == LUA_TSTRING) f.flags.push_back(string_at(L, -1));
        lua_pop(L, 1);
      }
    }
    lua_pop(L, 1);
  }
  if (!valid_function_name(f.name))
    return "Function names can only contain letters, numbers, or underscores(_) and must be at least one character "
           "long";
  for (const auto& flag : f.flags)
    if (!known_function_flag(flag)) {
      problem = "unknown flag given: " + flag;
      return nullptr;
    }
  for (const auto& have : *run.load_registry)
    if (eq_ignore_case(have.name, f.name)) {
      problem = "Function " + f.name + " already exists";
      return nullptr;
    }
  run.load_registry->push_back(std::move(f));
  return nullptr;
}

int redis_register_at_load(lua_State* L) {
  ScriptRun* run = script_run_of(L);
  bool failed = false;
  {
    std::string problem;
    const char* fixed = check_registration(L, *run, problem);
    if (fixed || !problem.empty()) {
      if (fixed)
        lua_pushstring(L, fixed);
      else
        lua_pushlstring(L, problem.data(), problem.size());
      failed = true;
    }
  }
  if (failed) return lua_error(L);
  return 0;
}

int redis_call_at_load(lua_State* L) {
  raise_script_text(L, "attempted to access nonexistent global variable 'redis.call' during library load");
}

void install_redis_table(lua_State* L) {
  lua_newtable(L);
  const luaL_Reg fns[] = {{"call", redis_call},
                          {"pcall", redis_pcall},
                          {"sha1hex", redis_sha1hex},
                          {"error_reply", redis_error_reply},
                          {"status_reply", redis_status_reply},
                          {"setresp", redis_setresp},
                          {"log", redis_nothing},
                          {"set_repl", redis_nothing},
                          {"breakpoint", redis_nothing},
                          {"debug", redis_nothing},
                          {"replicate_commands", redis_true},
                          {"register_function", redis_register_refused},
                          {nullptr, nullptr}};
  for (const luaL_Reg* f = fns; f->name; ++f) {
    lua_pushcfunction(L, f->func);
    lua_setfield(L, -2, f->name);
  }
  const std::pair<const char*, lua_Integer> consts[] = {
      {"LOG_DEBUG", 0}, {"LOG_VERBOSE", 1}, {"LOG_NOTICE", 2}, {"LOG_WARNING", 3},
      {"REPL_NONE", 0}, {"REPL_AOF", 1},    {"REPL_SLAVE", 2}, {"REPL_REPLICA", 2},
      {"REPL_ALL", 3}};
  for (const auto& [k, v] : consts) {
    lua_pushinteger(L, v);
    lua_setfield(L, -2, k);
  }
  lua_pushliteral(L, "7.4.0");
  lua_setfield(L, -2, "REDIS_VERSION");
  lua_pushinteger(L, 0x070400);
  lua_setfield(L, -2, "REDIS_VERSION_NUM");
  lua_setglobal(L, "redis");
}

void push_string_list(lua_State* L, const std::vector<Bytes>& items) {
  lua_createtable(L, static_cast<int>(items.size()), 0);
  for (std::size_t i = 0; i < items.size(); ++i) {
    push_bytes(L, items[i]);
    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
  }
}

// A name that is not there is an error where it is read, so a misspelt name fails where it
// stands rather than as a nil somewhere later.
int refuse_missing_global(lua_State* L) {
  luaL_where(L, 1);
  lua_pushliteral(L, "Script attempted to access nonexistent global variable '");
  luaL_tolstring(L, 2, nullptr);
  lua_pushliteral(L, "'");
  lua_concat(L, 4);
  return lua_error(L);
}

struct Setup {
  const std::vector<Bytes>* keys;
  const std::vector<Bytes>* args;
};

// Into the globals' store, so a sealed interpreter's KEYS and ARGV can be set for each run.
int setup_keys_and_args(lua_State* L) {
  auto* s = static_cast<Setup*>(lua_touserdata(L, 1));
  push_script_globals_store(L);
  push_string_list(L, *s->keys);
  lua_setfield(L, -2, "KEYS");
  push_string_list(L, *s->args);
  lua_setfield(L, -2, "ARGV");
  lua_pop(L, 1);
  return 0;
}

int setup_shared_globals(lua_State* L) {
  install_script_stdlib(L);
  install_redis_table(L);
  return 0;
}

int setup_globals(lua_State* L) {
  setup_shared_globals(L);
  return setup_keys_and_args(L);
}

int open_base_libs(lua_State* L) {
  const luaL_Reg libs[] = {{LUA_GNAME, luaopen_base},
                           {LUA_COLIBNAME, luaopen_coroutine},
                           {LUA_MATHLIBNAME, luaopen_math},
                           {LUA_STRLIBNAME, luaopen_string},
                           {LUA_TABLIBNAME, luaopen_table},
                           {nullptr, nullptr}};
  for (const luaL_Reg* l = libs; l->name; ++l) {
    luaL_requiref(L, l->name, l->func, 1);
    lua_pop(L, 1);
  }
  // The base library can read files, load precompiled chunks and write to the server's
  // standard output; scripts get none of these.
  for (const char* name : {"dofile", "loadfile", "print"}) {
    lua_pushnil(L);
    lua_setglobal(L, name);
  }
  guard_protected(L, nullptr, "pcall");
  guard_protected(L, nullptr, "xpcall", guarded_xpcall);
  guard_protected(L, LUA_COLIBNAME, "resume");
  guard_protected(L, LUA_COLIBNAME, "close");
  lua_getglobal(L, "setmetatable");
  lua_pushcclosure(L, guarded_setmetatable, 1);
  lua_setglobal(L, "setmetatable");
  lua_getglobal(L, "rawset");
  lua_pushcclosure(L, guarded_rawset, 1);
  lua_setglobal(L, "rawset");
  for (const char* name : {"rawget", "next"}) {
    lua_getglobal(L, name);
    lua_pushcclosure(L, read_through, 1);
    lua_setglobal(L, name);
  }
  static constexpr char kTextOnlyLoad[] =
      "local l = load\n"
      "load = function(...)\n"
      "  local n = select('#', ...)\n"
      "  local c, name, _, env = ...\n"
      "  if n >= 4 then return l(c, name, 't', env) end\n"
      "  return l(c, name, 't')\n"
      "end\n";
  if (luaL_loadbuffer(L, kTextOnlyLoad, sizeof(kTextOnlyLoad) - 1, "=setup") != LUA_OK)
    return lua_error(L);
  lua_call(L, 0, 0);
  return 0;
}

std::string top_text(lua_State* L) {
  std::string out = lua_type(L, -1) == LUA_TSTRING ? string_at(L, -1) : error_value_text(L, -1);
  lua_pop(L, 1);
  return out;
}

struct LuaCloser {
  lua_State* L;
  ~LuaCloser() {
    if (L) lua_close(L);
  }
};

}  // namespace

bool ScriptRun::over_time() const {
  auto elapsed = std::chrono::steady_clock::now() - start;
  return std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() >
         static_cast<std::int64_t>(limit_ms) * 1000;
}

bool ScriptRun::should_stop() {
  if (stop != Stop::None) return true;
  if (kill && kill->load(std::memory_order_relaxed)) stop = Stop::Killed;
  else if (over_memory || bytes > kScriptMemoryBound) stop = Stop::Memory;
  else if (over_time()) stop = Stop::Time;
  if (stop != Stop::None) return true;
  // A run that went on long enough on its connection's thread moves off it here, between
  // two steps, and goes on from this point on another thread.
  script_fiber_checkpoint();
  return false;
}

ScriptRun* script_run_of(lua_State* L) { return *static_cast<ScriptRun**>(lua_getextraspace(L)); }

void raise_script_stop(lua_State* L) {
  ScriptRun* run = script_run_of(L);
  if (run->stop == ScriptRun::Stop::None) run->stop = ScriptRun::Stop::Time;
  lua_pushliteral(L, "script stopped");
  lua_error(L);
  std::abort();  // not reached: lua_error does not return
}

void raise_script_text(lua_State* L, const char* text) {
  lua_pushstring(L, text);
  lua_error(L);
  std::abort();  // not reached: lua_error does not return
}

void push_script_globals_store(lua_State* L) {
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kGlobalsStore) != LUA_TNIL) return;
  lua_pop(L, 1);
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
}

bool script_table_readonly(lua_State* L, int idx) {
  if (!push_readonly_target(L, idx)) return false;
  lua_pop(L, 1);
  return true;
}

void seal_script_environment(lua_State* L) {
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kGlobalsStore) != LUA_TNIL) {
    lua_pop(L, 1);
    return;
  }
  lua_pop(L, 1);
  const int base = lua_gettop(L);
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  const int store = lua_gettop(L);
  lua_pushliteral(L, "next");
  lua_rawget(L, store);
  const int next_fn = lua_gettop(L);
  // Each library table the script is given becomes a read-only view of itself. Changing
  // the value of a key the walk has reached is allowed while it walks.
  lua_pushnil(L);
  while (lua_next(L, store) != 0) {
    std::size_t n = 0;
    const char* name = lua_type(L, -2) == LUA_TSTRING ? lua_tolstring(L, -2, &n) : nullptr;
    if (name && lua_type(L, -1) == LUA_TTABLE && !host_global(std::string_view(name, n))) {
      lua_pushvalue(L, -2);
      push_readonly_view(L, -2, next_fn);
      lua_rawset(L, store);
    }
    lua_pop(L, 1);
  }
  // cjson.null is compared by identity, so it stays itself and only refuses changes.
  lua_pushliteral(L, "__cjson_null");
  if (lua_rawget(L, store) == LUA_TTABLE) {
    push_readonly_metatable(L, 0, next_fn);
    lua_setmetatable(L, -2);
    mark_readonly(L, -1, -1);
  }
  lua_pop(L, 1);
  // Strings find their methods through the read-only string table, and getmetatable('')
  // answers a read-only view of their metatable.
  lua_pushliteral(L, "");
  if (lua_getmetatable(L, -1)) {
    lua_pushliteral(L, "string");
    lua_rawget(L, store);
    lua_setfield(L, -2, "__index");
    push_readonly_view(L, -1, next_fn);
    lua_setfield(L, -2, "__metatable");
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  // A name that is not a global is refused where it is read.
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, refuse_missing_global);
  lua_setfield(L, -2, "__index");
  lua_setmetatable(L, store);
  // getmetatable(_G) answers a stand-in that reads like a guard of missing names and cannot be
  // changed; the store behind _G stays out of reach.
  lua_newtable(L);
  const int stand_in = lua_gettop(L);
  lua_createtable(L, 0, 2);
  lua_pushcfunction(L, refuse_missing_global);
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, refuse_change);
  lua_setfield(L, -2, "__newindex");
  push_readonly_metatable(L, lua_gettop(L), next_fn);
  lua_setmetatable(L, stand_in);
  lua_pop(L, 1);
  mark_readonly(L, stand_in, stand_in);
  // _G itself: empty, its reads go to the store and every assignment is refused, to a name
  // the script was given or to a new one.
  lua_newtable(L);
  const int globals = lua_gettop(L);
  push_readonly_metatable(L, store, next_fn);
  lua_pushvalue(L, stand_in);
  lua_setfield(L, -2, "__metatable");
  lua_setmetatable(L, globals);
  mark_readonly(L, globals, store);
  lua_pushliteral(L, "_G");
  lua_pushvalue(L, globals);
  lua_rawset(L, store);
  lua_pushvalue(L, globals);
  lua_rawseti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  lua_pushvalue(L, store);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kGlobalsStore);
  lua_settop(L, base);
}

lua_State* new_script_interpreter(ScriptRun* run) {
  lua_State* L = lua_newstate(counting_alloc, run);
  if (!L) return nullptr;
  *static_cast<ScriptRun**>(lua_getextraspace(L)) = run;
  lua_pushcfunction(L, open_base_libs);
  if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
    lua_close(L);
    return nullptr;
  }
  return L;
}

std::optional<std::string> compile_script_check(std::string_view body) {
  ScriptRun run;
  run.start = std::chrono::steady_clock::now();
  lua_State* L = new_script_interpreter(&run);
  if (!L) return "not enough memory";
  LuaCloser closer{L};
  if (load_user_script(L, body) != LUA_OK) return top_text(L);
  return std::nullopt;
}

RespReply script_error_reply(std::string_view raw) {
  std::string text = trim_script_error_prefixes(raw);
  std::string_view t = text;
  if (t.size() >= 4 && (t.starts_with("ERR ") || t.starts_with("WRONGTYPE ") ||
                        t.starts_with("NOSCRIPT") || t.starts_with("BUSY") ||
                        t.starts_with("OOM ") || t.starts_with("NOPERM ") || t.starts_with("MISCONF ")))
    return RespReply::error(std::move(text));
  return RespReply::error("ERR " + text);
}

namespace {

// Drives the thread in steps until the function on it returns, checking the time limit and
// the memory bound between steps. Nothing on success (the results stay on the thread), else
// the error reply.
std::optional<RespReply> run_in_steps(ScriptRun& run, lua_State* L, lua_State* T, int nargs, int& nres) {
  // The main state too: what runs on it (the interpreter's own calls) is stopped as well.
  lua_sethook(L, step_hook, LUA_MASKCOUNT, kStepBudget);
  lua_sethook(T, step_hook, LUA_MASKCOUNT, kStepBudget);
  for (;;) {
    run.hook_yield = false;
    nres = 0;
    int status = lua_resume(T, L, nargs, &nres);
    nargs = 0;
    if (status == LUA_ERRMEM) run.over_memory = true;
    run.should_stop();
    switch (run.stop) {
      case ScriptRun::Stop::None: break;
      case ScriptRun::Stop::Time:
        return RespReply::error("ERR script stopped after " + std::to_string(run.limit_ms) +
                                " ms (lua-time-limit); its writes so far are kept");
      case ScriptRun::Stop::Memory: return RespReply::error("ERR script used too much memory");
      case ScriptRun::Stop::Killed:
        return RespReply::error(std::string("ERR Script killed by user with ") +
                                (run.load_registry || run.function ? "FUNCTION" : "SCRIPT") + " KILL...");
    }
    if (status == LUA_YIELD && run.hook_yield) {
      lua_pop(T, nres);
      continue;
    }
    if (status == LUA_YIELD) return script_error_reply("script yielded outside redis.call");
    if (status != LUA_OK) return script_error_reply(error_value_text(T, -1));
    return std::nullopt;
  }
}

// A library's code without its metadata line; it starts with that line's break so the line
// numbers of messages match the code as sent.
std::string_view library_body(std::string_view code) {
  auto lf = code.find('\n');
  if (lf == std::string_view::npos) return {};
  std::size_t cut = lf;
  if (cut > 0 && code[cut - 1] == '\r') --cut;
  return code.substr(cut);
}

int setup_load_globals(lua_State* L) {
  install_script_stdlib(L);
  lua_newtable(L);
  lua_pushcfunction(L, redis_register_at_load);
  lua_setfield(L, -2, "register_function");
  lua_pushcfunction(L, redis_call_at_load);
  lua_setfield(L, -2, "call");
  lua_pushcfunction(L, redis_call_at_load);
  lua_setfield(L, -2, "pcall");
  lua_pushliteral(L, "7.4.0");
  lua_setfield(L, -2, "REDIS_VERSION");
  lua_setglobal(L, "redis");
  return 0;
}

}  // namespace

std::variant<std::vector<LibraryFunction>, RespReply> load_library_functions(CacheState& st, std::string_view code) {
  ScriptRun run;
  run.start = std::chrono::steady_clock::now();
  run.limit_ms = script_time_limit(st.config);
  std::vector<LibraryFunction> registry;
  run.load_registry = &registry;
  lua_State* L = new_script_interpreter(&run);
  if (!L) return RespReply::error("ERR not enough memory");
  LuaCloser closer{L};
  lua_pushcfunction(L, setup_load_globals);
  if (lua_pcall(L, 0, 0, 0) != LUA_OK)
    return RespReply::error("ERR Error compiling function: " + trim_script_error_prefixes(top_text(L)));
  // The same guard as when the library runs for an FCALL: a top level that makes a global
  // fails here, rather than loading a library whose every call would fail.
  seal_script_environment(L);
  lua_State* T = lua_newthread(L);
  run.thread = T;
  std::string_view body = library_body(code);
  if (luaL_loadbuffer(T, body.data(), body.size(), "@library") != LUA_OK)
    return RespReply::error("ERR Error compiling function: " + trim_script_error_prefixes(top_text(T)));
  // The top level runs under the same time and memory bounds as a script, so a library that
  // never ends cannot hold the cache's lock.
  int nres = 0;
  if (auto failed = run_in_steps(run, L, T, 0, nres)) {
    std::string text = failed->text;
    if (text.starts_with("ERR ")) text.erase(0, 4);
    if (text.starts_with("script stopped") || text.starts_with("script used")) return *failed;
    return RespReply::error("ERR Error registering functions: " + text);
  }
  return registry;
}

std::uint64_t script_time_limit(const Config& config) {
  return std::clamp(config.lua_time_limit_ms, kScriptTimeLimitMinMs, kScriptTimeLimitMaxMs);
}

RespReply kill_running_script(CacheState& st, const CommandContext& ctx, bool function) {
  auto& rs = st.running_script;
  std::lock_guard lock(rs.mu);
  if (!rs.running || (!ctx.admin && rs.key_prefix != ctx.key_prefix))
    return RespReply::error("NOTBUSY No scripts in execution right now.");
  if (rs.function != function)
    return RespReply::error(function ? "NOTBUSY No scripts in execution right now."
                                     : "BUSY a function is running: use FUNCTION KILL");
  if (rs.wrote.load(std::memory_order_relaxed))
    return RespReply::error(
        "UNKILLABLE Sorry the script already executed write commands against the dataset. You can "
        "wait for its end: it is stopped at lua-time-limit with its writes kept.");
  rs.kill.store(true, std::memory_order_relaxed);
  return RespReply::ok();
}

namespace {

// The running script's record, for as long as the run lasts.
class RunningScriptEntry {
 public:
  RunningScriptEntry(CacheState::RunningScript& rs, const CommandContext& ctx, bool function) : rs_(rs) {
    std::lock_guard lock(rs_.mu);
    if (rs_.running) return;  // a nested run belongs to the outer one
    owner_ = true;
    rs_.running = true;
    rs_.function = function;
    rs_.key_prefix = ctx.key_prefix;
    rs_.kill.store(false, std::memory_order_relaxed);
    rs_.wrote.store(false, std::memory_order_relaxed);
    rs_.any.store(true, std::memory_order_release);
  }
  ~RunningScriptEntry() {
    if (!owner_) return;
    std::lock_guard lock(rs_.mu);
    rs_.running = false;
    rs_.kill.store(false, std::memory_order_relaxed);
    rs_.wrote.store(false, std::memory_order_relaxed);
    rs_.any.store(false, std::memory_order_release);
  }
  RunningScriptEntry(const RunningScriptEntry&) = delete;
  RunningScriptEntry& operator=(const RunningScriptEntry&) = delete;

 private:
  CacheState::RunningScript& rs_;
  bool owner_ = false;
};

}  // namespace

// An interpreter that runs one script after another. Its globals and library tables are
// read-only, so no script can leave anything in them for the next one; between two runs it
// is reset (its stack, its hooks, KEYS and ARGV, the collector's mode and the random
// generator's seed) and keeps only the bodies it compiled. One that was stopped, or grew large,
// is closed instead of reused.
struct PreparedScript {
  ScriptRun run;  // the interpreter counts its bytes here and finds it in its extra space
  lua_State* L = nullptr;
  lua_State* T = nullptr;  // this run's thread, holding the compiled body
  std::string body;
  std::optional<RespReply> failed;  // the answer when the body does not compile
  std::shared_ptr<ScriptInterpreters> home;  // where it goes back once used
  // The bodies compiled so far, as registry references to their chunks.
  struct BodyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view b) const { return std::hash<std::string_view>{}(b); }
  };
  std::unordered_map<std::string, int, BodyHash, std::equal_to<>> compiled;
  std::size_t compiled_bytes = 0;
  int randomseed_ref = LUA_NOREF;
  ~PreparedScript() {
    if (L) lua_close(L);
  }
};

namespace {

// Past these the interpreter forgets the bodies it compiled, so a stream of distinct bodies
// keeps none of them for long.
constexpr std::size_t kCompiledBodies = 128;
constexpr std::size_t kCompiledBytes = 1 << 20;
// An interpreter that holds more than this after its run is closed, not reused.
constexpr std::size_t kReusedBytesBound = 16 << 20;

int setup_reused_interpreter(lua_State* L) {
  setup_shared_globals(L);
  // The generator is seeded again before each run, from the original function: a script
  // cannot choose the numbers of the next one.
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  lua_getfield(L, -1, "math");
  lua_getfield(L, -1, "randomseed");
  auto* ref = static_cast<int*>(lua_touserdata(L, 1));
  *ref = luaL_ref(L, LUA_REGISTRYINDEX);
  lua_pop(L, 2);
  seal_script_environment(L);
  return 0;
}

// A fresh interpreter with the shared globals, sealed; none when one cannot be made.
PreparedScript* new_blank_script() {
  auto p = std::make_unique<PreparedScript>();
  p->L = new_script_interpreter(&p->run);
  if (!p->L) return nullptr;
  lua_pushcfunction(p->L, setup_reused_interpreter);
  lua_pushlightuserdata(p->L, &p->randomseed_ref);
  if (lua_pcall(p->L, 1, 0, 0) != LUA_OK) return nullptr;  // the run makes its own and reports
  // Making the libraries leaves the collector a debt that the first allocations of the run
  // would pay with a walk over every one of them; paid here, a short script allocates too
  // little to start the next cycle. Nothing of a fresh interpreter has a finalizer.
  lua_gc(p->L, LUA_GCCOLLECT);
  return p.release();
}

std::uint64_t next_seed() {
  thread_local std::uint64_t x = std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) |
                                 (std::uint64_t(reinterpret_cast<std::uintptr_t>(&x)) << 1) | 1;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

int reseed(lua_State* L) {
  const int ref = static_cast<int>(lua_tointeger(L, 1));
  lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
  lua_pushinteger(L, static_cast<lua_Integer>(next_seed()));
  lua_pushinteger(L, static_cast<lua_Integer>(next_seed()));
  lua_call(L, 2, 0);
  return 0;
}

// Makes an interpreter that has run ready for the next script; false when it must be closed.
bool reset_for_reuse(PreparedScript& p) {
  ScriptRun& run = p.run;
  const bool clean = run.stop == ScriptRun::Stop::None && !run.over_memory;
  lua_State* L = p.L;
  lua_sethook(L, nullptr, 0, 0);
  lua_settop(L, 0);  // drops the run's thread, and with it the script's stack and locals
  p.T = nullptr;
  p.failed.reset();
  const std::size_t bytes = run.bytes;  // what the interpreter holds: it goes on counting
  std::unique_ptr<char[]> scratch = std::move(run.format_scratch);
  run = ScriptRun{};
  run.bytes = bytes;
  run.format_scratch = std::move(scratch);
  if (!clean || lua_status(L) != LUA_OK) return false;
  push_script_globals_store(L);
  lua_pushnil(L);
  lua_setfield(L, -2, "KEYS");
  lua_pushnil(L);
  lua_setfield(L, -2, "ARGV");
  lua_pop(L, 1);
  // collectgarbage() may have stopped the collector or changed its mode or pace.
  if (!lua_gc(L, LUA_GCISRUNNING)) lua_gc(L, LUA_GCRESTART);
  lua_gc(L, LUA_GCINC, 200, 100, 13);
  lua_pushcfunction(L, reseed);
  lua_pushinteger(L, p.randomseed_ref);
  if (lua_pcall(L, 1, 0, 0) != LUA_OK) return false;
  if (run.bytes > kReusedBytesBound) {
    lua_gc(L, LUA_GCCOLLECT);
    if (run.bytes > kReusedBytesBound) return false;
  }
  return true;
}

// Puts the body's compiled chunk on a new thread of the interpreter; false, with the error
// on the thread, when it does not compile.
bool load_body(PreparedScript& p, std::string_view body) {
  lua_State* L = p.L;
  p.T = lua_newthread(L);  // stays on the interpreter's stack for the run
  if (auto it = p.compiled.find(body); it != p.compiled.end()) {
    lua_rawgeti(p.T, LUA_REGISTRYINDEX, it->second);
    return true;
  }
  if (load_user_script(p.T, body) != LUA_OK) return false;
  if (p.compiled.size() >= kCompiledBodies || p.compiled_bytes + body.size() > kCompiledBytes) {
    for (const auto& [b, ref] : p.compiled) luaL_unref(L, LUA_REGISTRYINDEX, ref);
    p.compiled.clear();
    p.compiled_bytes = 0;
  }
  lua_pushvalue(p.T, -1);
  p.compiled.emplace(std::string(body), luaL_ref(p.T, LUA_REGISTRYINDEX));
  p.compiled_bytes += body.size();
  return true;
}

}  // namespace

// The interpreters of one cache, for its scripts to take one at a time.
class ScriptInterpreters : public std::enable_shared_from_this<ScriptInterpreters> {
 public:
  ~ScriptInterpreters() {
    for (PreparedScript* p : idle_) delete p;
  }

  PreparedScript* take() {
    PreparedScript* p = nullptr;
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        p = idle_.back();
        idle_.pop_back();
      }
    }
    if (!p) {
      p = new_blank_script();
      if (!p) return nullptr;
      made_.fetch_add(1, std::memory_order_relaxed);
    }
    p->home = shared_from_this();
    return p;
  }

  void give_back(PreparedScript* p) {
    if (reset_for_reuse(*p)) {
      std::lock_guard lock(mu_);
      if (idle_.size() < kIdle) {
        idle_.push_back(p);
        return;
      }
    }
    delete p;
  }

  std::uint64_t made() const { return made_.load(std::memory_order_relaxed); }

 private:
  // More than the threads that may prepare scripts of one cache at once.
  static constexpr std::size_t kIdle = 32;
  std::mutex mu_;
  std::vector<PreparedScript*> idle_;
  std::atomic<std::uint64_t> made_{0};
};

std::shared_ptr<ScriptInterpreters> new_script_interpreters() { return std::make_shared<ScriptInterpreters>(); }

std::uint64_t script_interpreters_made(const ScriptInterpreters& pool) { return pool.made(); }

void PreparedScriptDeleter::operator()(PreparedScript* p) const {
  std::shared_ptr<ScriptInterpreters> home = std::move(p->home);
  if (home)
    home->give_back(p);
  else
    delete p;
}

PreparedScriptPtr prepare_script(const std::shared_ptr<ScriptInterpreters>& pool, std::string_view body) {
  PreparedScript* taken = pool ? pool->take() : new_blank_script();
  if (!taken) return nullptr;
  PreparedScriptPtr p(taken);
  p->body.assign(body);
  if (!load_body(*p, body))
    p->failed = RespReply::error("ERR Error compiling script (new function): " +
                                 trim_script_error_prefixes(top_text(p->T)));
  return p;
}

PreparedScriptPtr prepare_script_for(const std::shared_ptr<ScriptInterpreters>& pool, std::string_view command_name,
                                     const Argv& request) {
  if ((command_name != "eval" && command_name != "eval_ro") || request.size() < 3) return nullptr;
  return prepare_script(pool, request[1]);
}

namespace {

void start_run(ScriptRun& run, CacheState& st, const CommandContext& ctx, bool read_only, bool function) {
  run.stop = ScriptRun::Stop::None;
  run.hook_yield = false;
  run.resp3 = false;
  run.over_memory = false;
  run.allocated_since_look = 0;
  run.kill = &st.running_script.kill;
  run.wrote = &st.running_script.wrote;
  run.function = function;
  run.start = std::chrono::steady_clock::now();
  run.limit_ms = script_time_limit(st.config);
  run.state = &st;
  run.read_only = read_only;
  run.ctx = ctx;
  run.ctx.prepared_script = nullptr;
  run.ctx.may_block = false;
  run.ctx.nested = true;
  run.ctx.from_script = true;
}

void finish_run(RespReply& out, ScriptRun& run, lua_State* L, lua_State* T, int nargs) {
  int nres = 0;
  if (auto failed = run_in_steps(run, L, T, nargs, nres)) {
    out = std::move(*failed);
    return;
  }
  if (nres == 0) lua_pushnil(T);
  else if (nres > 1) lua_pop(T, nres - 1);
  ResultBudget budget;
  out = lua_to_reply(T, -1, run.resp3, budget);
  if (budget.exceeded) out = RespReply::error(result_too_large_text());
}

}  // namespace

void run_script(RespReply& out, CacheState& st, const CommandContext& ctx, std::string_view code,
                const std::vector<Bytes>& keys, const std::vector<Bytes>& args, bool read_only,
                std::optional<std::string> function_name) {
  RunningScriptEntry entry(st.running_script, ctx, function_name.has_value());
  if (!function_name) {
    // An EVALSHA, or an EVAL whose body was not prepared, takes its interpreter here.
    PreparedScriptPtr own;
    PreparedScript* p = ctx.prepared_script;
    if (!p || p->body != code) {
      own = prepare_script(st.interpreters, code);
      p = own.get();
    }
    if (!p) {
      out = RespReply::error("ERR not enough memory");
      return;
    }
    if (p->failed) {
      out = *p->failed;
      return;
    }
    start_run(p->run, st, ctx, read_only, false);
    Setup setup{&keys, &args};
    lua_pushcfunction(p->L, setup_keys_and_args);
    lua_pushlightuserdata(p->L, &setup);
    if (lua_pcall(p->L, 1, 0, 0) != LUA_OK) {
      out = RespReply::error("ERR " + trim_script_error_prefixes(top_text(p->L)));
      return;
    }
    p->run.thread = p->T;
    finish_run(out, p->run, p->L, p->T, 0);
    return;
  }
  ScriptRun run;
  start_run(run, st, ctx, read_only, function_name.has_value());

  lua_State* L = new_script_interpreter(&run);
  if (!L) {
    out = RespReply::error("ERR not enough memory");
    return;
  }
  LuaCloser closer{L};
  Setup setup{&keys, &args};
  lua_pushcfunction(L, setup_globals);
  lua_pushlightuserdata(L, &setup);
  if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
    out = RespReply::error("ERR " + trim_script_error_prefixes(top_text(L)));
    return;
  }
  lua_State* T = lua_newthread(L);
  run.thread = T;
  int nargs = 0;
  if (function_name) {
    // The library runs again and registers its callbacks; then the one asked for is called.
    lua_newtable(L);
    lua_setglobal(L, "__tarvik_functions");
    if (lua_getglobal(L, "redis") == LUA_TTABLE) {
      lua_pushcfunction(L, redis_register_at_call);
      lua_setfield(L, -2, "register_function");
    }
    lua_pop(L, 1);
    seal_script_environment(L);
    std::string text = lossy_utf8(code);
    std::string_view body = library_body(text);
    if (luaL_loadbuffer(T, body.data(), body.size(), "@library") != LUA_OK) {
      out = RespReply::error("ERR " + trim_script_error_prefixes(top_text(T)));
      return;
    }
    int nres = 0;
    if (auto failed = run_in_steps(run, L, T, 0, nres)) {
      out = std::move(*failed);
      return;
    }
    lua_settop(T, 0);
    if (raw_global(T, "__tarvik_functions") != LUA_TTABLE) {
      out = RespReply::error("ERR Error compiling script (new function): ERR Function not found");
      return;
    }
    lua_pushlstring(T, function_name->data(), function_name->size());
    lua_gettable(T, -2);
    if (!lua_isfunction(T, -1)) {
      out = RespReply::error("ERR Error compiling script (new function): Function not found");
      return;
    }
    lua_remove(T, 1);
    raw_global(T, "KEYS");
    raw_global(T, "ARGV");
    nargs = 2;
  } else {
    seal_script_environment(L);
    if (load_user_script(T, code) != LUA_OK) {
      out = RespReply::error("ERR Error compiling script (new function): " +
                             trim_script_error_prefixes(top_text(T)));
      return;
    }
  }
  finish_run(out, run, L, T, nargs);
}

}  // namespace tarvik::cache
