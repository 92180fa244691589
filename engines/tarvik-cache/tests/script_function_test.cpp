// Function libraries: FUNCTION LOAD with its metadata and registration rules, the admin rule
// for changing libraries, FCALL and FCALL_RO, DUMP and RESTORE, and the libraries kept in the
// snapshot.

#include <filesystem>

#include "cache_fixture.hpp"

namespace tarvik::cache::testing {
namespace {

// Sends FUNCTION, FCALL and plain key commands through the store's execute with one command
// context, and compares the encoded replies as text. Each test gets a fresh fixture, but inside a
// test the calls build on each other: a library or key left by one call is what the next one
// finds, so their order matters. A change to the context, such as dropping admin or switching the
// key prefix, holds until the test sets it back. The persistence test at the end works without the
// fixture, because it has to close a store and open it again from its path.
class FunctionTest : public CacheFixture {
 protected:
  std::string call(const Argv& argv) {
    // Copied anew before each command, so a test that moves the fixture's clock is seen by the
    // next call.
    ctx.now_ms = clock_ms;
    return store.execute(ctx, argv).reply.encoded(2);
  }
  // The reply is the library's name as a bulk string when the load succeeds, and the encoded error
  // otherwise.
  std::string load(const std::string& code) { return call({"FUNCTION", "LOAD", code}); }
};

// Covers both ways to register: f by position without flags, g by a table with no-writes. That
// flag is what lets FCALL_RO run g and makes it refuse f.
const std::string kLib =
    "#!lua name=mylib\n"
    "redis.register_function('f', function(keys, args) return redis.call('SET', keys[1], args[1]) end)\n"
    "redis.register_function{function_name='g', callback=function(keys) return redis.call('GET', keys[1]) end,"
    " flags={'no-writes'}}\n";

TEST_F(FunctionTest, LoadCheckTable) {
  // Nearly all rows reuse the name a, which works only because a refused load leaves no library
  // behind to clash with the next row.
  const std::pair<std::string, std::string> cases[] = {
      {"", "ERR Missing library metadata"},
      {"-- no metadata\nredis.register_function('f', function() end)", "ERR Missing library metadata"},
      {"#!lua\nx=1", "ERR Library name was not given"},
      {"#!lua name=my-lib\nx=1",
       "ERR Library names can only contain letters, numbers, or underscores(_) and must be at least one character long"},
      {"#!lua name=a x\nx=1", "ERR Invalid metadata value given: x"},
      {"#!lua name=a", "ERR No functions registered"},
      {"#!lua name=a\nthis is not lua", "ERR Error compiling function: library:2: syntax error near 'is'"},
      {"#!lua name=a\nredis.call('SET', 'k', 'v')",
       "ERR Error registering functions: attempted to access nonexistent global variable 'redis.call' during library "
       "load"},
      {"#!lua name=a\nredis.register_function{function_name='f', callback=function() end, flags={'no-writes', "
       "'bogus'}}",
       "ERR Error registering functions: unknown flag given: bogus"},
      {"#!lua name=a\nredis.register_function('f', function() end)\nredis.register_function('f', function() end)",
       "ERR Error registering functions: Function f already exists"},
      {"#!lua name=a\nredis.register_function('bad name', function() end)",
       "ERR Error registering functions: Function names can only contain letters, numbers, or underscores(_) and "
       "must be at least one character long"},
      {"#!lua name=a\nredis.register_function('f')",
       "ERR Error registering functions: redis.register_function must get a callback argument"},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(load(code), err(want)) << code;
  // Nothing is kept from a refused load, not even from the row whose first registration of f went
  // through before the second one clashed.
  EXPECT_EQ(call({"FUNCTION", "LIST"}), "*0\r\n");
  // "#!lua" may run into the value, and a CR before the line feed is not part of the name.
  EXPECT_EQ(load("#!luaname=lib\r\nredis.register_function('h', function() return 1 end)"), bulk("lib"));
  // Any Unicode white space separates the values: no-break, ogham, medium mathematical and
  // ideographic spaces alike.
  for (const char* space : {"\xc2\xa0", "\xe1\x9a\x80", "\xe2\x81\x9f", "\xe3\x80\x80"}) {
    // The separator stands on both sides of the pair, so a trailing one must neither end up in the
    // name nor count as a further value.
    const std::string lib = std::string("#!lua") + space + "name=spaced" + space + "\nredis.register_function('s', function() return 1 end)";
    // REPLACE is needed because each round loads the same name; in the first round there is
    // nothing to replace, and that is accepted too.
    EXPECT_EQ(call({"FUNCTION", "LOAD", "REPLACE", lib}), bulk("spaced")) << lib;
  }
}

TEST_F(FunctionTest, LoadReplaceCallAndList) {
  EXPECT_EQ(load(kLib), bulk("mylib"));
  EXPECT_EQ(load(kLib), err("ERR Library 'mylib' already exists"));
  // Subcommand and option are taken in lower case, and the library being replaced does not clash
  // with its own f and g.
  EXPECT_EQ(call({"FUNCTION", "load", "replace", kLib}), bulk("mylib"));
  // Function names are shared by all libraries, so a new library cannot register an f while mylib
  // has one.
  EXPECT_EQ(load("#!lua name=other\nredis.register_function('f', function() end)"),
            err("ERR Function f already exists"));

  EXPECT_EQ(call({"FCALL", "f", "1", "k", "v1"}), kOk);
  EXPECT_EQ(call({"FCALL_RO", "g", "1", "k"}), bulk("v1"));
  // Refused before anything is written: the FCALL_RO of G below still reads v1, not v2.
  EXPECT_EQ(call({"FCALL_RO", "f", "1", "k", "v2"}),
            err("ERR Can not execute a script with write flag using *_ro command."));
  EXPECT_EQ(call({"FCALL", "nope", "0"}), err("ERR Function not found"));
  // Names are found, and clash, without regard to case.
  EXPECT_EQ(call({"FCALL_RO", "G", "1", "k"}), bulk("v1"));
  EXPECT_EQ(load("#!lua name=other\nredis.register_function('F', function() end)"),
            err("ERR Function F already exists"));
  EXPECT_EQ(call({"FCALL", "f", "-1"}), err("ERR Number of keys can't be negative"));
  // Three keys are announced but one argument follows.
  EXPECT_EQ(call({"FCALL", "f", "3", "a"}), err("ERR Number of keys can't be greater than number of args"));

  // Maps are flattened in this encoding, so three name and value pairs show as an array of 6.
  // Flags are simple strings, and a missing description is nil.
  EXPECT_EQ(call({"FUNCTION", "LIST", "LIBRARYNAME", "my*"}),
            arr({"*6\r\n" + bulk("library_name") + bulk("mylib") + bulk("engine") + bulk("LUA") + bulk("functions") +
                 arr({"*6\r\n" + bulk("name") + bulk("f") + bulk("description") + kNil + bulk("flags") + "*0\r\n",
                      "*6\r\n" + bulk("name") + bulk("g") + bulk("description") + kNil + bulk("flags") +
                          arr({"+no-writes\r\n"})})}));
  EXPECT_EQ(call({"FUNCTION", "LIST", "LIBRARYNAME", "x*"}), "*0\r\n");
  // LIBRARYNAME without a pattern is an error, not an unfiltered list.
  EXPECT_EQ(call({"FUNCTION", "LIST", "LIBRARYNAME"}), err("ERR syntax error"));
  EXPECT_EQ(call({"FUNCTION", "DELETE", "none"}), err("ERR Library not found"));
  EXPECT_EQ(call({"FUNCTION", "DELETE", "mylib"}), kOk);
  // Deleting a library takes its functions with it.
  EXPECT_EQ(call({"FCALL", "f", "1", "k", "v"}), err("ERR Function not found"));
}

TEST_F(FunctionTest, OnlyAdminsChangeLibraries) {
  // Loaded while still admin, so the refused DELETE below names a library that exists and the
  // answer can only come from the permission check.
  EXPECT_EQ(load(kLib), bulk("mylib"));
  ctx.admin = false;
  ctx.key_prefix = key_prefix_for(0, "tenant:t1:");
  EXPECT_EQ(load("#!lua name=planted\nredis.register_function('p', function() return 1 end)"),
            err("NOPERM this user has no permissions to run the 'function|load' command"));
  EXPECT_EQ(call({"FUNCTION", "DELETE", "mylib"}),
            err("NOPERM this user has no permissions to run the 'function|delete' command"));
  EXPECT_EQ(call({"FUNCTION", "FLUSH"}), err("NOPERM this user has no permissions to run the 'function|flush' command"));
  // A valid empty payload with FLUSH would remove mylib if it were let through; the FCALL that
  // follows shows the library is still there.
  EXPECT_EQ(call({"FUNCTION", "RESTORE", "TARVIKFN1[]", "FLUSH"}),
            err("NOPERM this user has no permissions to run the 'function|restore' command"));
  // Calling stays open to everyone, with the caller's own keys.
  EXPECT_EQ(call({"FCALL", "f", "1", "k", "tenant"}), kOk);
  ctx.admin = true;
  ctx.key_prefix = db_key(0, "");
  // The function's SET went under the tenant's prefix, although an admin loaded the library, so k
  // under the default prefix is still missing.
  EXPECT_EQ(call({"GET", "k"}), kNil);
}

// A library runs under the same globals guard when it loads as when an FCALL runs it again, so
// one that would fail on every call is refused at the load.
TEST_F(FunctionTest, LibraryGlobalsAreGuardedAtLoadAndCall) {
  EXPECT_EQ(load("#!lua name=leaky\ncounter = 0\nredis.register_function('f', function() return 1 end)"),
            err("ERR Error registering functions: library:2: Attempt to modify a readonly table"));
  // Keys reach a library function as its first parameter; there is no KEYS global at the top
  // level.
  EXPECT_EQ(load("#!lua name=typo\nlocal n = KEYS\nredis.register_function('f', function() return 1 end)"),
            err("ERR Error registering functions: library:2: Script attempted to access nonexistent global "
                "variable 'KEYS'"));
  EXPECT_EQ(load("#!lua name=ok\nlocal n = 0\nredis.register_function('f', function() n = n + 1 return n end)\n"
                 "redis.register_function('g', function() return missing end)"),
            bulk("ok"));
  EXPECT_EQ(call({"FCALL", "f", "0"}), integer(1));
  EXPECT_EQ(call({"FCALL", "g", "0"}),
            err("ERR library:4: Script attempted to access nonexistent global variable 'missing'"));
  // RESTORE takes code unchecked: a library that would clear what the host reads after its top
  // level is refused like any script that changes a global, not a fault outside the script.
  for (const char* clears : {"KEYS = nil", "__tarvik_functions = nil"}) {
    const std::string code =
        std::string("#!lua name=r\n") + clears + " redis.register_function('h', function(k) return type(k) end)";
    std::string bytes;
    // The payload carries the code as a JSON list of byte values, so "#!" becomes 35,33. The
    // unsigned char keeps bytes above 127 from turning negative.
    for (unsigned char c : code) bytes += (bytes.empty() ? "" : ",") + std::to_string(c);
    const std::string payload =
        "TARVIKFN1[{\"name\":\"r\",\"engine\":\"lua\",\"code\":[" + bytes + "],\"functions\":[[\"h\",[]]]}]";
    // OK here shows that RESTORE does not run the top level; the error waits for the FCALL.
    // REPLACE is needed because both rounds use the name r.
    EXPECT_EQ(call({"FUNCTION", "RESTORE", payload, "REPLACE"}), kOk);
    EXPECT_EQ(call({"FCALL", "h", "0"}), err("ERR library:2: Attempt to modify a readonly table")) << clears;
  }
}

TEST_F(FunctionTest, LibraryTopLevelRunsUnderTheTimeLimit) {
  EXPECT_EQ(call({"CONFIG", "SET", "lua-time-limit", "100"}), kOk);
  auto reply = load("#!lua name=spin\nwhile true do end\nredis.register_function('f', function() end)");
  EXPECT_EQ(reply, err("ERR script stopped after 100 ms (lua-time-limit); its writes so far are kept"));
  // The loop comes before the registration, and a load stopped by the limit leaves no library.
  EXPECT_EQ(call({"FUNCTION", "LIST"}), "*0\r\n");
}

TEST_F(FunctionTest, DumpAndRestore) {
  EXPECT_EQ(call({"FUNCTION", "DUMP"}), bulk("TARVIKFN1[]"));
  EXPECT_EQ(load(kLib), bulk("mylib"));
  // Takes the raw text instead of the encoded reply, because the payload is passed back to RESTORE
  // as an argument.
  auto dumped = store.execute(ctx, Argv{"FUNCTION", "DUMP"}).reply.text;
  EXPECT_TRUE(dumped.starts_with("TARVIKFN1[{\"name\":\"mylib\",\"engine\":\"lua\",\"code\":[35,33,"));
  // Without a policy, RESTORE refuses a library that already exists, as APPEND would.
  EXPECT_EQ(call({"FUNCTION", "RESTORE", dumped}), err("ERR Library mylib already exists"));
  EXPECT_EQ(call({"FUNCTION", "RESTORE", dumped, "BOGUS"}),
            err("ERR Wrong restore policy given value should be either FLUSH, APPEND or REPLACE."));
  // Another version tag, a cut list, text after the list and a missing tag all get the same error.
  for (const std::string bad : {"TARVIKFN2[]", "TARVIKFN1[", "TARVIKFN1[] x", "short"})
    EXPECT_EQ(call({"FUNCTION", "RESTORE", bad}), err("ERR payload version or checksum are wrong")) << bad;
  EXPECT_EQ(call({"FUNCTION", "FLUSH"}), kOk);
  EXPECT_EQ(call({"FUNCTION", "RESTORE", dumped}), kOk);
  EXPECT_EQ(call({"FCALL", "f", "1", "k", "back"}), kOk);
  // With FLUSH the payload replaces all libraries, so an empty one clears the store.
  EXPECT_EQ(call({"FUNCTION", "RESTORE", "TARVIKFN1[]", "FLUSH"}), kOk);
  EXPECT_EQ(call({"FUNCTION", "DUMP"}), bulk("TARVIKFN1[]"));
}

TEST(FunctionPersistence, LibrariesComeBackWithTheSnapshot) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("tarvik-fn-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "c.tarvik").string();
  CommandContext ctx;
  ctx.key_prefix = db_key(0, "");
  ctx.admin = true;
  {
    // The inner scope closes this store before the path is opened again, so the second store has
    // only the saved file to read from.
    auto s = CacheStore::open(path, 64ull << 20);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->execute(ctx, Argv{"FUNCTION", "LOAD", kLib}).reply, RespReply::bulk("mylib"));
    ASSERT_TRUE(s->save_snapshot());
  }
  auto s = CacheStore::open(path, 64ull << 20);
  ASSERT_TRUE(s) << s.error();
  // This store never received a LOAD, so f can be found only if the snapshot brought the library
  // back.
  EXPECT_EQ(s->execute(ctx, Argv{"FCALL", "f", "1", "k", "v"}).reply, RespReply::ok());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarvik::cache::testing
