// EVAL and its family, SCRIPT, the runner's limits and the redis table, through the command
// road as a client reaches them.

#include <malloc.h>

#include <chrono>
#include <thread>

#include "cache_fixture.hpp"
#include "tarvik-cache/script/script.hpp"

namespace tarvik::cache::testing {
namespace {

class ScriptTest : public CacheFixture {
 protected:
  // EVAL of a body with numkeys 0 and no arguments: the RESP2 reply bytes.
  std::string eval(const std::string& body, std::uint8_t protocol = 2) {
    ctx.now_ms = clock_ms;
    return store.execute(ctx, Argv{"EVAL", body, "0"}).reply.encoded(protocol);
  }
  std::string call(const Argv& argv) {
    ctx.now_ms = clock_ms;
    return store.execute(ctx, argv).reply.encoded(2);
  }
};

TEST_F(ScriptTest, ResultConversionTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"return 1", integer(1)},
      {"return 3.99", integer(3)},
      {"return -3.99", integer(-3)},
      {"return 'x'", bulk("x")},
      {"return", kNil},
      {"return 7, 8", integer(7)},
      {"return true", integer(1)},
      {"return false", kNil},
      {"return {1, 2, nil, 4}", arr({integer(1), integer(2)})},
      {"return {}", arr({})},
      {"return {err = 5}", arr({})},
      {"return {err = 'MY bad'}", err("MY bad")},
      {"return {ok = 'FINE'}", "+FINE\r\n"},
      {"return {double = 3}", bulk("3")},
      {"return redis.error_reply('oops')", err("ERR oops")},
      {"return redis.error_reply('MY_ERR2 bad')", err("MY_ERR2 bad")},
      {"return redis.error_reply('')", err("ERR ")},
      {"return redis.error_reply()", err("ERR nil")},
      {"return redis.error_reply(42)", err("42")},
      {"return redis.status_reply('PONG')", "+PONG\r\n"},
      {"return redis.sha1hex('')", bulk("da39a3ee5e6b4b0d3255bfef95601890afd80709")},
      {"return redis.sha1hex(1.5) == redis.sha1hex('1.5')", integer(1)},
      {"return redis.log(redis.LOG_WARNING, 'x')", kNil},
      {"return redis.REDIS_VERSION_NUM", integer(459776)},
      {"return {tostring(rawget(_G, 'loadfile')), tostring(rawget(_G, 'dofile'))}", arr({bulk("nil"), bulk("nil")})},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(eval(body), want) << body;
}

TEST_F(ScriptTest, Resp3ConversionBothWays) {
  EXPECT_EQ(eval("redis.setresp(3) return true", 3), "#t\r\n");
  EXPECT_EQ(eval("redis.setresp(3) return false", 3), "#f\r\n");
  EXPECT_EQ(eval("redis.setresp(3) return redis.call('get', 'missing') == nil"), integer(1));
  EXPECT_EQ(eval("return redis.call('get', 'missing') == false"), integer(1));
  EXPECT_EQ(eval("redis.setresp(3.0)"), err("ERR RESP version must be 2 or 3."));
  EXPECT_EQ(eval("redis.setresp('3')"), err("ERR RESP version must be 2 or 3."));
  run("HSET h f v");
  EXPECT_EQ(eval("redis.setresp(3) return redis.call('hgetall', 'h').map.f"), bulk("v"));
  EXPECT_EQ(eval("return redis.call('hgetall', 'h')"), arr({bulk("f"), bulk("v")}));
  EXPECT_EQ(eval("return {map = {a = 1}}", 3), "%1\r\n$1\r\na\r\n:1\r\n");
}

// A script written against one reply shape must work the same from a RESP2 client (ioredis)
// and a RESP3 one (node-redis after HELLO 3): the commands it calls answer in the protocol the
// script chose, never in the caller's.
TEST_F(ScriptTest, CommandRepliesFollowTheScriptsProtocolNotTheCallers) {
  run("ZADD z 1.5 m");
  run("HSET h f v");
  const std::pair<std::string, std::string> cases[] = {
      {"return type(redis.call('zscore', 'z', 'm'))", "string"},
      {"return type(redis.call('zincrby', 'z', 0, 'm'))", "string"},
      {"return type(redis.call('zrange', 'z', 0, -1, 'WITHSCORES')[1])", "string"},
      {"return type(redis.call('zrandmember', 'z', 1, 'WITHSCORES')[1])", "string"},
      {"return type(redis.call('hrandfield', 'h', 1, 'WITHVALUES')[1])", "string"},
      {"redis.setresp(3) return type(redis.call('zscore', 'z', 'm'))", "table"},
      {"redis.setresp(3) return redis.call('zscore', 'z', 'm').double == 1.5", "1"},
      {"redis.setresp(3) return type(redis.call('zrange', 'z', 0, -1, 'WITHSCORES')[1])", "table"},
      {"redis.setresp(3) return type(redis.call('hrandfield', 'h', 1, 'WITHVALUES')[1])", "table"},
  };
  for (std::uint8_t caller : {2, 3}) {
    ctx.protocol = caller;
    for (const auto& [body, want] : cases) {
      std::string reply = eval(body);
      EXPECT_TRUE(reply == bulk(want) || reply == ":" + want + "\r\n")
          << "caller RESP" << int(caller) << ": " << body << " -> " << reply;
    }
  }
  ctx.protocol = 3;
  EXPECT_EQ(eval("return redis.call('zrange', 'z', 0, -1, 'WITHSCORES')", 3), "*2\r\n$1\r\nm\r\n$3\r\n1.5\r\n");
}

TEST_F(ScriptTest, CommandsAndTheirErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"return redis.call('GET', nil)",
       err("ERR Lua redis lib command arguments must be strings or integers")},
      {"return redis.pcall('GET', nil)",
       err("ERR Lua redis lib command arguments must be strings or integers")},
      {"return redis.call()", err("ERR Please specify at least one argument for this redis lib call")},
      {"return redis.call('nosuchcmd')", err("ERR Unknown Redis command called from script")},
      {"return redis.call('EVAL', 'return 1', '0')",
       err("ERR This Redis command is not allowed from script")},
      {"return redis.call('SELECT', '16')", err("ERR DB index is out of range")},
      {"return redis.call('select')", kNotInt},
      {"return redis.call('select', '+3')", kOk},
      {"redis.call('set', 'k', 1.5) return redis.call('get', 'k')", bulk("1.5")},
      {"redis.call('set', 'n', 5) return redis.call('incrby', 'n', 10)", integer(15)},
      {"return redis.call('incr', 'k')", err("ERR value is not an integer or out of range")},
      {"return redis.pcall('incr', 'k')", err("ERR value is not an integer or out of range")},
      {"local ok, e = pcall(redis.call, 'incr', 'k') return e.err",
       bulk("ERR value is not an integer or out of range")},
      {"return type(redis.pcall('incr', 'k'))", bulk("table")},
      {"redis.register_function('f', function() end)",
       err("ERR redis.register_function can only be called on FUNCTION LOAD command")},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(eval(body), want) << body;
}

TEST_F(ScriptTest, UncaughtErrorValuesTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"error('oops', 0)", err("ERR oops")},
      {"error('WRONGTYPE x', 0)", err("WRONGTYPE x")},
      {"error('BUSYKEY x', 0)", err("BUSYKEY x")},
      {"error('NOGROUP x', 0)", err("ERR NOGROUP x")},
      {"error('ERR', 0)", err("ERR ERR")},
      {"error({err = 'OOM full'})", err("OOM full")},
      {"error({})", err("ERR table")},
      {"coroutine.yield(1)", err("ERR script yielded outside redis.call")},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(eval(body), want) << body;
  EXPECT_TRUE(eval("return +").starts_with("-ERR Error compiling script (new function): user_script:1:"));
}

TEST_F(ScriptTest, KeysArgvAndNumkeys) {
  EXPECT_EQ(call({"EVAL", "return {KEYS[1], ARGV[1], #KEYS, #ARGV}", "1", "k", "a"}),
            arr({bulk("k"), bulk("a"), integer(1), integer(1)}));
  EXPECT_EQ(call({"EVAL", "return 1", "abc"}), kNotInt);
  EXPECT_EQ(call({"EVAL", "return 1", "-1"}), err("ERR Number of keys can't be negative"));
  EXPECT_EQ(call({"EVAL", "return 1", "2", "k"}),
            err("ERR Number of keys can't be greater than number of args"));
  EXPECT_EQ(call({"EVAL", "return #KEYS + #ARGV", "0"}), integer(0));
  EXPECT_EQ(call({"EVALSHA", "x", "abc"}), kNotInt);
}

TEST_F(ScriptTest, NamespacedKeysStayNamespaced) {
  ctx.key_prefix = key_prefix_for(0, "tenant:t:");
  EXPECT_EQ(call({"EVAL", "redis.call('set', KEYS[1], 'v') return KEYS[1]", "1", "k"}), bulk("k"));
  EXPECT_EQ(run("GET k"), bulk("v"));
  ctx.key_prefix = db_key(0, "");
  EXPECT_EQ(run("GET k"), kNil);
}

TEST_F(ScriptTest, SelectInsideScriptOnlyMovesTheScript) {
  EXPECT_EQ(eval("redis.call('select', '1') return redis.call('set', 'k', 'one')"), kOk);
  EXPECT_EQ(run("GET k"), kNil);
  ctx.key_prefix = db_key(1, "");
  EXPECT_EQ(run("GET k"), bulk("one"));
}

TEST_F(ScriptTest, ReadOnlyScriptsRefuseWrites) {
  EXPECT_EQ(call({"EVAL_RO", "return redis.call('set', 'k', 'v')", "0"}),
            err("ERR Write commands are not allowed from read-only scripts."));
  EXPECT_EQ(call({"EVAL_RO", "return redis.call('get', 'k')", "0"}), kNil);
}

TEST_F(ScriptTest, ScriptCacheAndEvalsha) {
  const std::string body = "return 'hi'";
  std::string digest = sha1_hex(body);
  EXPECT_EQ(call({"SCRIPT", "LOAD", body}), bulk(digest));
  EXPECT_EQ(call({"script", "load", body}), bulk(digest));
  EXPECT_EQ(store.lock()->scripts.size(), 1u);
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(call({"EVALSHA", upper, "0"}), bulk("hi"));
  EXPECT_EQ(call({"SCRIPT", "EXISTS", upper, "ffff"}), arr({integer(1), integer(0)}));
  EXPECT_EQ(call({"SCRIPT", "EXISTS"}), arr({}));

  // A body that does not compile stays cached and answers the same error by digest.
  std::string broken = "return +";
  std::string first = call({"EVAL", broken, "0"});
  EXPECT_TRUE(first.starts_with("-ERR Error compiling script (new function): ")) << first;
  EXPECT_EQ(call({"SCRIPT", "EXISTS", sha1_hex(broken)}), arr({integer(1)}));
  EXPECT_EQ(call({"EVALSHA", sha1_hex(broken), "0"}), first);
  EXPECT_EQ(call({"SCRIPT", "LOAD", broken}), first);
  EXPECT_EQ(call({"SCRIPT", "LOAD", "return undefined_fn()"}), bulk(sha1_hex("return undefined_fn()")));

  store.lock()->snapshot_dirty = false;
  EXPECT_EQ(call({"EVALSHA", std::string(40, 'a'), "0"}),
            err("NOSCRIPT No matching script. Please use EVAL."));
  EXPECT_FALSE(store.lock()->snapshot_dirty);

  ctx.admin = false;
  EXPECT_EQ(call({"SCRIPT", "FLUSH", "ASYNC"}),
            err("NOPERM this user has no permissions to run the 'script|flush' command"));
  ctx.admin = true;
  EXPECT_EQ(call({"SCRIPT", "FLUSH", "ASYNC"}), kOk);
  EXPECT_EQ(call({"SCRIPT", "EXISTS", digest}), arr({integer(0)}));
  EXPECT_EQ(call({"SCRIPT", "LOAD"}), err("ERR syntax error"));
  EXPECT_EQ(call({"SCRIPT", "KILL"}), err("NOTBUSY No scripts in execution right now."));
  EXPECT_EQ(call({"SCRIPT", "DEBUG", "YES"}), err("ERR SCRIPT DEBUG is not supported here"));
  EXPECT_EQ(call({"SCRIPT", "foo"}), err("ERR unknown subcommand 'FOO'. Try SCRIPT HELP."));
  EXPECT_EQ(call({"SCRIPT", "HELP"}).substr(0, 4), "*5\r\n");
}

// A script makes no globals and changes none of those it was given, nor the library tables
// behind them; it keeps its own state in locals and tables of its own.
TEST_F(ScriptTest, GlobalsAndLibraryTablesAreReadOnly) {
  const std::string refused = err("ERR user_script:1: Attempt to modify a readonly table");
  const std::string refused_raw = err("ERR Attempt to modify a readonly table");
  const std::pair<std::string, std::string> cases[] = {
      {"leaked = 5 return 1", refused},
      {"local function f() _G.x = 1 end f()", refused},
      {"function helper() end", refused},
      {"cjson = nil", refused},
      {"KEYS = 7 return KEYS", refused},
      {"redis.call = nil", refused},
      {"redis.extra = 1", refused},
      {"string.len = nil", refused},
      {"table.insert = nil", refused},
      {"math.random = nil", refused},
      {"cjson.null.x = 1", refused},
      {"getmetatable('').__index = nil", refused},
      {"getmetatable('').__index.len = nil", refused},
      {"getmetatable(_G).__newindex = nil", refused},
      {"rawset(_G, 'y', 1) return 1", refused_raw},
      {"rawset(_G, 'ARGV', 8)", refused_raw},
      {"rawset(string, 'len', nil)", refused_raw},
      {"rawset(cjson.null, 'x', 1)", refused_raw},
      {"rawset(getmetatable(_G), '__newindex', nil)", refused_raw},
      {"setmetatable(_G, nil)", refused_raw},
      {"setmetatable(redis, {})", refused_raw},
      {"setmetatable(getmetatable(_G), {})", refused_raw},
      {"table.insert(redis, 1)", refused_raw},
      {"table.sort(string)", refused_raw},
      {"table.remove(cjson)", refused_raw},
      // The state that pairs() hands out is the read-only table, not what stands behind it.
      {"local _, t = pairs(_G) t.planted = 1", refused},
      {"local _, t = pairs(string) t.upper = nil", refused},
      {"local _, t = pairs(getmetatable('')) t.__index = {}", refused},
      {"local _, t = pairs(redis) rawset(t, 'call', nil)", refused_raw},
      {"return rawequal(select(2, pairs(string)), string)", integer(1)},
      // What the script may read reads as before, raw reads and walks included.
      {"return {string.len('abc'), ('abc'):len(), #KEYS}", arr({integer(3), integer(3), integer(0)})},
      {"return {type(rawget(_G, 'cjson')), type(rawget(redis, 'call')), type(next(string))}",
       arr({bulk("table"), bulk("function"), bulk("string")})},
      {"local n = 0 for k in pairs(math) do n = n + 1 end return n > 10", integer(1)},
      {"return cjson.encode({cjson.null})", bulk("[null]")},
      {"return type(getmetatable(_G).__index)", bulk("function")},
      {"return getmetatable(redis)", kNil},
      // Its own state: locals, tables it made, and KEYS and ARGV of its run.
      {"local string = {len = function() return 5 end} return string.len('a')", integer(5)},
      {"local t = setmetatable({}, {__index = {x = 4}}) t.y = 1 return t.x + t.y", integer(5)},
      {"KEYS[1] = 'mine' table.insert(ARGV, 'too') return {KEYS[1], ARGV[1]}", arr({bulk("mine"), bulk("too")})},
      {"local ok = pcall(function() z = 1 end) return {ok, rawget(_G, 'z') == nil}", arr({kNil, integer(1)})},
      // A name that is not there is an error where it is read, not a nil further on.
      {"return undefined_name",
       err("ERR user_script:1: Script attempted to access nonexistent global variable 'undefined_name'")},
      {"return rawget(_G, 'undefined_name') == nil", integer(1)},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(eval(body), want) << body;
}

// A body may open with a "#!lua" line; flags=no-writes makes the run read-only, and an unknown
// engine, option or flag is refused before the body is cached.
TEST_F(ScriptTest, ShebangLineNamesTheScriptsFlags) {
  EXPECT_EQ(eval("#!lua\nreturn 1"), integer(1));
  EXPECT_EQ(eval("#!lua   flags=no-cluster,allow-oom  \r\nreturn 2"), integer(2));
  EXPECT_EQ(eval("#!lua flags=no-writes\nreturn redis.call('set', 'k', 'v')"),
            err("ERR Write commands are not allowed from read-only scripts."));
  EXPECT_EQ(eval("#!lua flags=no-writes\nreturn redis.call('get', 'k')"), kNil);
  // Line numbers stay those of the body as sent.
  EXPECT_EQ(eval("#!lua\n\nreturn missing"),
            err("ERR user_script:3: Script attempted to access nonexistent global variable 'missing'"));
  const std::pair<const char*, const char*> refused[] = {
      {"#!lua flags=bogus\nreturn 1", "ERR Unexpected flag in script shebang: bogus"},
      {"#!lua name=x\nreturn 1", "ERR Unknown lua shebang option: name=x"},
      {"#!js\nreturn 1", "ERR Unexpected engine in script shebang: #!js"},
      {"#!lua flags=no-writes", "ERR Invalid script shebang"},
  };
  for (const auto& [body, want] : refused) {
    EXPECT_EQ(eval(body), err(want)) << body;
    EXPECT_EQ(store.execute(ctx, Argv{"SCRIPT", "LOAD", body}).reply.encoded(2), err(want)) << body;
    EXPECT_EQ(store.execute(ctx, Argv{"SCRIPT", "EXISTS", sha1_hex(body)}).reply.encoded(2), arr({integer(0)}));
  }
  const std::string digest = sha1_hex("#!lua flags=no-writes\nreturn redis.call('set', 'k', 'v')");
  EXPECT_EQ(store.execute(ctx, Argv{"EVALSHA", digest, "0"}).reply.encoded(2),
            err("ERR Write commands are not allowed from read-only scripts."));
}

TEST_F(ScriptTest, TimeLimitStopsTheScriptAndKeepsItsWrites) {
  store.lock()->config.lua_time_limit_ms = 0;
  EXPECT_EQ(eval("redis.call('set', 'k', 'w') while true do end"),
            err("ERR script stopped after 100 ms (lua-time-limit); its writes so far are kept"));
  EXPECT_EQ(run("GET k"), bulk("w"));
  // Inside a coroutine and behind pcall the limit still ends the run.
  EXPECT_EQ(eval("local co = coroutine.wrap(function() while true do end end) "
                 "while true do pcall(co) end"),
            err("ERR script stopped after 100 ms (lua-time-limit); its writes so far are kept"));
}

// Scripts that catch errors, or run where the step hook cannot yield, or spend the time in one
// library call: each is stopped at the limit, however it tries to catch the stop.
TEST_F(ScriptTest, NoScriptOutrunsTheTimeLimit) {
  store.lock()->config.lua_time_limit_ms = 0;
  const std::string stopped = err("ERR script stopped after 100 ms (lua-time-limit); its writes so far are kept");
  const char* escapes[] = {
      "coroutine.wrap(function() while true do pcall(function() while true do end end) end end)()",
      "while true do coroutine.resume(coroutine.create(function() while true do end end)) end",
      "while true do xpcall(function() while true do end end, function() while true do end end) end",
      "while true do xpcall(function() error('x') end, function() while true do end end) end",
      "local t = {} for i = 1, 50 do t[i] = i end "
      "while true do pcall(table.sort, t, function(a, b) while true do end end) end",
      "while true do pcall(string.gsub, 'aaaa', '.', function() while true do end end) end",
      "return string.find(string.rep('a', 40), string.rep('a*', 40) .. 'b')",
      "while true do pcall(string.match, string.rep('a', 40), string.rep('a*', 40) .. 'b') end",
      // Loops of library calls over large inputs, each call short of the limit.
      "local t = {} for i = 1, 100000 do t[i] = (i * 7919) % 100003 end while true do table.sort(t) end",
      "local t = {} for i = 1, 20000 do t[i] = i end while true do table.sort(t, function(a, b) return a > b end) end",
      "local t = {} for i = 1, 100000 do t[i] = 'x' end while true do table.concat(t, ',') end",
      "while true do string.rep('x', 1000000) end",
      "local s = string.rep('x', 1000000) while true do s:upper() end",
      "local t = {} for i = 1, 100000 do t[i] = i end while true do table.insert(t, 1, 0) table.remove(t, 1) end",
  };
  for (const char* body : escapes) {
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(eval(body), stopped) << body;
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(3)) << body;
  }
  // Finalizers run with the step hook off; print wrote into the server's log.
  EXPECT_EQ(eval("return setmetatable({}, {__gc = function() while true do end end})"),
            err("ERR __gc metamethods are not available to scripts"));
  EXPECT_EQ(eval("return setmetatable({}, {__index = {a = 7}}).a"), integer(7));
  EXPECT_EQ(eval("return rawget(_G, 'print') == nil"), integer(1));
  // A cache's setting cannot raise the bound past the server's.
  EXPECT_EQ(run("CONFIG SET lua-time-limit 60000"),
            err("ERR CONFIG SET failed (possibly related to argument 'lua-time-limit') - argument couldn't be "
                "parsed into an integer or out of range"));
  EXPECT_EQ(run("CONFIG SET lua-time-limit 5000"), kOk);
}

// A script never waits: the commands made to wait are refused, as are XREAD and XREADGROUP
// with BLOCK, and the multi-key pops answer at once as their timeout would. Inside an EXEC
// the refused ones run and answer at once.
TEST_F(ScriptTest, BlockingCommandsInScriptsDoNotBlock) {
  run("XADD s 1-1 f v");
  run("XGROUP CREATE s g $");
  const std::string refused = err("ERR This Redis command is not allowed from script");
  const std::pair<const char*, std::string> cases[] = {
      {"return redis.pcall('blpop', 'l', 0)", refused},
      {"return redis.pcall('brpop', 'l', 0)", refused},
      {"return redis.pcall('brpoplpush', 'l', 'm', 0)", refused},
      {"return redis.pcall('blmove', 'l', 'm', 'left', 'right', 0)", refused},
      {"return redis.pcall('bzpopmin', 'z', 0)", refused},
      {"return redis.pcall('bzpopmax', 'z', 0)", refused},
      {"return redis.pcall('wait', '1', '0')", refused},
      {"return redis.pcall('blmpop', 0, 1, 'l', 'left')", kNil},
      {"return redis.pcall('bzmpop', 0, 1, 'z', 'min')", kNil},
      {"return redis.pcall('xread', 'block', 0, 'streams', 's', '$')",
       err("ERR xread command is not allowed with BLOCK option from scripts")},
      {"return redis.pcall('xreadgroup', 'group', 'g', 'c', 'block', 0, 'streams', 's', '>')",
       err("ERR xreadgroup command is not allowed with BLOCK option from scripts")},
      {"return redis.pcall('xread', 'streams', 's', '$')", kNil},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(eval(body), want) << body;
  EXPECT_EQ(eval("return redis.pcall('xreadgroup', 'group', 'g', 'c', 'streams', 's', '0')"),
            arr({arr({bulk("s"), arr({})})}));
  EXPECT_EQ(store.exec_transaction(ctx, {split("BLPOP l 0"), split("WAIT 0 0")}, {}).encoded(2),
            arr({"*-1\r\n", integer(0)}));
}

// SCRIPT KILL stops a script whose time goes to library calls as promptly as any other.
TEST_F(ScriptTest, KillStopsALoopOfLibraryCalls) {
  store.lock()->config.lua_time_limit_ms = 5000;
  for (const char* body : {"local t = {} for i = 1, 100000 do t[i] = i % 977 end while true do table.sort(t) end",
                           "local t = {} for i = 1, 100000 do t[i] = 'ab' end while true do table.concat(t) end"}) {
    std::string reply;
    std::thread runner([&] { reply = eval(body); });
    while (!store.script_running()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(store.kill_script(ctx, false).encoded(2), kOk);
    runner.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1)) << body;
    EXPECT_EQ(reply, err("ERR Script killed by user with SCRIPT KILL...")) << body;
  }
}

// A script that has written is past killing: stopping it would keep half of its changes. KILL
// refuses it, and the script ends at the time limit as any other.
TEST_F(ScriptTest, KillRefusesAScriptThatHasWritten) {
  store.lock()->config.lua_time_limit_ms = 500;
  std::string reply;
  std::thread runner([&] { reply = eval("redis.call('get', 'a') redis.call('set', 'a', '1') while true do end"); });
  while (!store.script_running()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(store.kill_script(ctx, false).encoded(2).substr(0, 12), "-UNKILLABLE ");
  runner.join();
  EXPECT_EQ(reply, err("ERR script stopped after 500 ms (lua-time-limit); its writes so far are kept"));
  EXPECT_EQ(run("GET a"), bulk("1"));

  // The mark goes with its run: the next script, which only reads, is killed.
  std::thread reader([&] { reply = eval("redis.call('get', 'a') while true do end"); });
  while (!store.script_running()) std::this_thread::yield();
  EXPECT_EQ(store.kill_script(ctx, false).encoded(2), kOk);
  reader.join();
  EXPECT_EQ(reply, err("ERR Script killed by user with SCRIPT KILL..."));
}

// Each key namespace has its own script cache: a tenant can neither run nor see a digest that
// another loaded, and its cache is bounded, the least recently used scripts going first.
TEST_F(ScriptTest, ScriptCacheIsKeptPerNamespaceAndBounded) {
  auto as = [&](std::string_view ns) {
    CommandContext c = ctx;
    c.admin = ns.empty();
    c.key_prefix = key_prefix_for(0, ns);
    return c;
  };
  CommandContext t1 = as("t1"), t2 = as("t2"), t1_db3 = t1;
  t1_db3.key_prefix[1] = 3;
  auto in = [&](CommandContext& c, const Argv& argv) { return store.execute(c, argv).reply.encoded(2); };
  const std::string digest = sha1_hex("return 'one'");
  EXPECT_EQ(in(t1, {"SCRIPT", "LOAD", "return 'one'"}), bulk(digest));
  for (CommandContext* other : {&t2, &ctx}) {
    EXPECT_EQ(in(*other, {"SCRIPT", "EXISTS", digest}), arr({integer(0)}));
    EXPECT_EQ(in(*other, {"EVALSHA", digest, "0"}), err("NOSCRIPT No matching script. Please use EVAL."));
  }
  EXPECT_EQ(in(t1_db3, {"EVALSHA", digest, "0"}), bulk("one"));  // the namespace, in any database
  EXPECT_EQ(in(t2, {"EVAL", "return 'one'", "0"}), bulk("one"));
  EXPECT_EQ(in(t2, {"SCRIPT", "EXISTS", digest}), arr({integer(1)}));

  // t1 fills its cache; its first script (used again on the way) outlives the second.
  const std::size_t bound = ScriptCache::kScriptsPerNamespace;
  for (std::size_t i = 0; i < bound; ++i) {
    if (i == bound / 2) EXPECT_EQ(in(t1, {"EVALSHA", digest, "0"}), bulk("one"));
    in(t1, {"SCRIPT", "LOAD", "return " + std::to_string(i)});
  }
  EXPECT_EQ(in(t1, {"SCRIPT", "EXISTS", digest, sha1_hex("return 0"), sha1_hex("return " + std::to_string(bound - 1))}),
            arr({integer(1), integer(0), integer(1)}));
  EXPECT_EQ(store.lock()->scripts.size(), bound + 1);  // t2's one is untouched
  EXPECT_EQ(in(t2, {"EVALSHA", digest, "0"}), bulk("one"));
}

TEST_F(ScriptTest, KillStopsARunningScriptOfTheSameNamespace) {
  EXPECT_EQ(store.kill_script(ctx, false).encoded(2), err("NOTBUSY No scripts in execution right now."));
  std::string reply;
  std::thread runner([&] { reply = eval("while true do pcall(function() while true do end end) end"); });
  while (!store.script_running()) std::this_thread::yield();
  CommandContext tenant = ctx;
  tenant.admin = false;
  tenant.key_prefix = key_prefix_for(0, "t1");
  EXPECT_EQ(store.kill_script(tenant, false).encoded(2), err("NOTBUSY No scripts in execution right now."));
  EXPECT_EQ(store.kill_script(ctx, true).encoded(2), err("NOTBUSY No scripts in execution right now."));
  EXPECT_EQ(store.kill_script(ctx, false).encoded(2), kOk);
  runner.join();
  EXPECT_EQ(reply, err("ERR Script killed by user with SCRIPT KILL..."));
  EXPECT_FALSE(store.script_running());
}

// A cache's scripts run one after another in interpreters it keeps, and a script finds
// nothing an earlier one left: no global, no KEYS or ARGV, not the protocol it chose, the
// collector it stopped or the generator it seeded. One that failed leaves its interpreter
// usable; one that was stopped has its interpreter closed.
TEST_F(ScriptTest, ReusedInterpretersKeepNothingOfEarlierScripts) {
  auto made = [&] { return script_interpreters_made(*store.script_interpreters()); };
  for (int i = 0; i < 50; ++i) ASSERT_EQ(eval("return 1"), integer(1));
  EXPECT_EQ(made(), 1u);
  const std::string second_of_seven = eval("math.randomseed(7) math.random(1, 1000000000) return math.random(1, 1000000000)");
  const std::pair<std::string, std::string> turns[] = {
      {"pcall(function() leaked = 1 end) local mine = 5 return mine", integer(5)},
      {"return rawget(_G, 'leaked') == nil", integer(1)},
      {"pcall(function() local _, g = pairs(_G) g.leaked = 1 end) return 1", integer(1)},
      {"return rawget(_G, 'leaked') == nil", integer(1)},
      {"pcall(function() local _, r = pairs(redis) r.call = function() return 'fake' end end) return 1", integer(1)},
      {"return redis.call('ping')", "+PONG\r\n"},
      {"local t = {} t[#t + 1] = 1 return #t", integer(1)},
      {"local t = {} t[#t + 1] = 1 return #t", integer(1)},
      {"redis.setresp(3) return 1", integer(1)},
      {"return redis.call('get', 'missing') == false", integer(1)},
      {"collectgarbage('stop') collectgarbage('generational') return 1", integer(1)},
      {"return {collectgarbage('isrunning'), collectgarbage('incremental')}", arr({integer(1), bulk("incremental")})},
      {"error('boom')", err("ERR user_script:1: boom")},
      {"local co = coroutine.wrap(function() coroutine.yield(1) end) co() return 2", integer(2)},
      {"return {#KEYS, #ARGV}", arr({integer(0), integer(0)})},
      {"return 'x', 'y', 'z'", bulk("x")},
  };
  EXPECT_EQ(call({"EVAL", "KEYS[3] = 'mine' return {#KEYS, #ARGV}", "2", "a", "b", "x"}), arr({integer(3), integer(1)}));
  for (const auto& [body, want] : turns) EXPECT_EQ(eval(body), want) << body;
  eval("math.randomseed(7) return math.random(1, 1000000000)");
  EXPECT_NE(eval("return math.random(1, 1000000000)"), second_of_seven);
  EXPECT_EQ(made(), 1u);
  EXPECT_EQ(call({"CONFIG", "SET", "lua-time-limit", "100"}), kOk);
  EXPECT_EQ(eval("local t = {} while true do t[#t % 100 + 1] = {} end"),
            err("ERR script stopped after 100 ms (lua-time-limit); its writes so far are kept"));
  EXPECT_EQ(eval("return 3"), integer(3));
  EXPECT_EQ(made(), 2u);
}

// A result may hold one string or table many times over for almost nothing; made a reply, it
// is counted whole and refused past its bound instead of taking the server's memory or time.
TEST_F(ScriptTest, AResultRepeatingItsPartsIsBounded) {
  const std::string too_large = err(
      "ERR script result too large: as a reply it would take more than 512 MiB of server memory (" +
      std::to_string(sizeof(RespReply)) + " bytes for each element besides its strings)");
  const std::pair<std::string, std::string> refused[] = {
      {"local s = string.rep('x', 2^20) local t = {} for i = 1, 600 do t[i] = s end return t", too_large},
      {"local s = string.rep('x', 2^20) local t = {} for i = 1, 600 do t[i] = {ok = s} end return t", too_large},
      {"local t = {} t[1] = t t[2] = t return t", too_large},
      {"local t = {} t.map = {t, t} return t", too_large},
  };
  // Stops at the first miss: a conversion without its bound would run on without end.
  for (const auto& [body, want] : refused) ASSERT_EQ(eval(body, 3), want) << body;
  // Within the bound the same repetition is answered in full.
  const std::string reply = eval("local s = string.rep('x', 2^20) local t = {} for i = 1, 64 do t[i] = s end return t");
  EXPECT_EQ(reply.size(), std::string("*64\r\n").size() + 64 * (std::string("$1048576\r\n\r\n").size() + (1u << 20)));
}

// One string handed to a command many times over is copied for every place it takes, so the
// arguments are counted whole; refused, the command does not run and pcall catches the refusal.
TEST_F(ScriptTest, ACommandsRepeatedArgumentsAreBounded) {
  const std::string repeated = "local s = string.rep('x', 2^20) local t = {} for i = 1, %d do t[i] = s end ";
  auto times = [&](int n) {
    std::string body = repeated;
    body.replace(body.find("%d"), 2, std::to_string(n));
    return body;
  };
  EXPECT_EQ(eval(times(520) + "local e = redis.pcall('rpush', 'big', unpack(t)) return e"),
            err("ERR the arguments of a script's command take more than 512 MiB"));
  EXPECT_EQ(run("EXISTS big"), integer(0));
  EXPECT_EQ(eval(times(8) + "return redis.call('rpush', 'big', unpack(t))"), integer(8));
}

TEST_F(ScriptTest, MemoryBoundStopsTheScript) {
  EXPECT_EQ(eval("local t = {} for i = 1, 6 do t[i] = string.rep(string.rep('x', 1000), 60000) .. i end"),
            err("ERR script used too much memory"));
}

// A script stopped while a command's reply is being made into its values frees that reply: a
// client repeating such a script must not take the server's memory with it.
TEST_F(ScriptTest, AReplyCutShortByTheMemoryBoundIsFreed) {
  // A list of 16 MiB: each call of the script holds one more copy of it, until the bound stops
  // the script in the middle of one.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(call({"RPUSH", "big", std::string(256 << 10, 'a' + i % 26)}), integer(i + 1));
  const Argv grow = {"EVAL", "local t = {} for i = 1, 100 do t[i] = redis.call('lrange', KEYS[1], 0, -1) end", "1",
                     "big"};
  auto in_use = [] {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  ASSERT_EQ(call(grow), err("ERR script used too much memory"));
  const std::size_t before = in_use();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(call(grow), err("ERR script used too much memory"));
  EXPECT_LT(in_use(), before + (8u << 20));
}

}  // namespace
}  // namespace tarvik::cache::testing
