/*
 * Checks how the server's settings are put together from command-line options, variables and an
 * env file, with defaults beneath them. The tests reach serve_options_parse through a
 * ConfigSources built by Fixture, whose lookup answers from a map instead of the process
 * environment. Tests that need no file go through parse_plain; those on the EnvFile fixture write
 * a temporary file first, then parse, often several times with the map changed in between. The
 * number and env-file parsers are also called directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "tarvik-server/serve_config.hpp"

namespace {

using namespace tarvik::server;

struct Fixture {
  std::map<std::string, std::string> vars;
  std::filesystem::path env_file;

  // The lookup captures this, so the Fixture must outlive every use of the returned sources. It
  // reads the map at the moment of the call, which lets a test change vars between two parses.
  ConfigSources sources() const {
    return ConfigSources{[this](const std::string& n) -> std::optional<std::string> {
                           auto it = vars.find(n);
                           // Absent gives nullopt, while a variable set to "" gives an empty
                           // string. The layering tests depend on that difference.
                           if (it == vars.end()) return std::nullopt;
                           return it->second;
                         },
                         env_file};
  }
};

class EnvFile : public ::testing::Test {
 protected:
  // Process id and test name keep concurrent runs from sharing a file. Only the path is set here;
  // the file exists once write has run.
  void SetUp() override {
    f.env_file = std::filesystem::temp_directory_path() /
                 ("tarvik-env-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override { std::filesystem::remove(f.env_file); }
  // Binary mode keeps line endings exactly as given. The temporary stream closes at the end of the
  // statement, so the text is in the file before a following parse; a second call replaces the
  // first text.
  void write(std::string_view text) { std::ofstream(f.env_file, std::ios::binary) << text; }
  std::expected<ServeConfig, std::string> parse(std::vector<std::string_view> args) {
    return serve_options_parse(args, f.sources());
  }
  Fixture f;
};

// No variables and a path expected not to exist, so the result comes from the arguments and
// defaults alone. The local Fixture lives until parsing has returned.
std::expected<ServeConfig, std::string> parse_plain(std::vector<std::string_view> args) {
  Fixture f;
  f.env_file = "/nonexistent/tarvik.env";
  return serve_options_parse(args, f.sources());
}

TEST(ServeOptions, ErrorsOfTheCommandLine) {
  struct Case {
    std::vector<std::string_view> args;
    std::string error;
  };
  // 18446744073709551616 is 2^64, one more than 64 bits hold, and must be refused rather than wrap
  // to 0. A lone "+" has no digits and "+-1" has two signs.
  const Case cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"data"}, "unknown option data"},
      {{"--listen=127.0.0.1:1"}, "unknown option --listen=127.0.0.1:1"},
      {{"--listen"}, "--listen needs a value"},
      {{"--data", "d", "--slow-ms"}, "--slow-ms needs a value"},
      {{"--slow-ms", "-5"}, "--slow-ms needs a number"},
      {{"--slow-ms", "+"}, "--slow-ms needs a number"},
      {{"--slow-ms", ""}, "--slow-ms needs a number"},
      {{"--slow-ms", " 5"}, "--slow-ms needs a number"},
      {{"--slow-ms", "18446744073709551616"}, "--slow-ms needs a number"},
      {{"--backup-keep", "1.5"}, "--backup-keep needs a number"},
      {{"--cache-mb", "0x10"}, "--cache-mb needs a number"},
      {{"--backup-every", "soon"}, "--backup-every needs a number of hours"},
      {{"--backup-every", "+-1"}, "--backup-every needs a number of hours"},
      {{"--synchronous-timeout", "1s"}, "--synchronous-timeout needs seconds"},
      {{"--failover-after", ""}, "--failover-after needs seconds"},
      // the first error stops parsing
      {{"--slow-ms", "x", "--bogus"}, "--slow-ms needs a number"},
  };
  for (const Case& c : cases) {
    auto r = parse_plain(c.args);
    // Stops the test here on an unexpected success, since error() may not be called on a result
    // that holds a value.
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(ServeOptions, ValuesOfTheCommandLine) {
  // Because --listen swallows "--data", the next argument, --backup-every, is read as an option
  // again. The second --slow-ms value is 2^64 - 1, the largest that fits.
  auto r = parse_plain({"--slow-ms", "+5", "--listen", "--data", "--backup-every", "0.5", "--no-console",
                        "--encrypt", "--failover-after", "2.5", "--slow-ms", "18446744073709551615",
                        "--public-url", "", "--synchronous-timeout", "inf", "--backup-keep", "007"});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->slow_ms, 18446744073709551615ull);  // the later value wins
  EXPECT_EQ(r->listen, "--data");                  // an option takes the next argument whatever it is
  EXPECT_FALSE(r->data.has_value());
  EXPECT_EQ(r->backup_every, 0.5);
  EXPECT_TRUE(r->no_console);
  EXPECT_TRUE(r->encrypt);
  EXPECT_EQ(r->failover_after, 2.5);
  EXPECT_EQ(r->public_url, "");  // an empty command-line value does reach the record
  EXPECT_TRUE(std::isinf(r->synchronous_timeout));
  EXPECT_EQ(r->backup_keep, 7u);

  auto defaults = parse_plain({});
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(*defaults, ServeConfig{});
  EXPECT_EQ(defaults->listen, "127.0.0.1:7900");
  EXPECT_EQ(defaults->mesh_listen, "0.0.0.0:7960");
  EXPECT_FALSE(defaults->failover_after.has_value());
}

// EXPECT_FALSE asks here whether a value is present, not whether it is zero: "+0" parses to 0,
// "++1" to nothing. Too large a float, such as 1e400, becomes infinity instead of failing, unlike
// an oversized unsigned number.
TEST(ServeOptions, NumberForms) {
  EXPECT_EQ(parse_float("1e3"), 1000.0);
  EXPECT_EQ(parse_float(".5"), 0.5);
  EXPECT_EQ(parse_float("-2"), -2.0);
  EXPECT_TRUE(std::isnan(*parse_float("NaN")));
  EXPECT_TRUE(std::isinf(*parse_float("1e400")));
  EXPECT_FALSE(parse_float("nan(1)"));
  EXPECT_FALSE(parse_float("0x1p3"));
  EXPECT_FALSE(parse_float("1 "));
  EXPECT_EQ(parse_unsigned("+0"), 0u);
  EXPECT_FALSE(parse_unsigned("++1"));
}

TEST(EnvFileText, LinesKeysAndValues) {
  // Blanks around key and value go, as does the carriage return, but quotes stay part of the
  // value. Lowercase keys, "#" and "export" lines and a line without "=" are dropped, and a
  // repeated key keeps its last value.
  auto m = parse_env_file(
      "  TARVIK_LISTEN =  10.0.0.1:80  \r\n"
      "TARVIK_PUBLIC_URL=\"https://x\"\n"
      "TARVIK_A=b=c\n"
      "tarvik_slow_ms=5\n"
      "# TARVIK_X=1\n"
      "export TARVIK_Y=1\n"
      "TARVIK_=short\n"
      "TARVIK_NOEQUALS\n"
      "TARVIK_A=later\n"
      "TARVIK_LAST=no newline");
  EXPECT_EQ(m, (EnvFileMap{{"TARVIK_LISTEN", "10.0.0.1:80"},
                           {"TARVIK_PUBLIC_URL", "\"https://x\""},
                           {"TARVIK_A", "later"},
                           {"TARVIK_", "short"},
                           {"TARVIK_LAST", "no newline"}}));
}

TEST_F(EnvFile, ReadOnlyWithoutDataAnywhere) {
  write("TARVIK_LISTEN=10.1.1.1:1\nTARVIK_DATA=/from/file\n");
  auto with_option = parse({"--data", "/d"});
  ASSERT_TRUE(with_option);
  EXPECT_EQ(with_option->listen, "127.0.0.1:7900");
  // "--data" counts wherever it stands, even as another option's value
  auto as_value = parse({"--public-url", "--data"});
  ASSERT_TRUE(as_value);
  EXPECT_EQ(as_value->listen, "127.0.0.1:7900");
  EXPECT_FALSE(as_value->data);

  // A non-empty data variable keeps the file out just as the option does.
  f.vars["TARVIK_DATA"] = "/from/var";
  auto with_var = parse({});
  ASSERT_TRUE(with_var);
  EXPECT_EQ(with_var->listen, "127.0.0.1:7900");
  EXPECT_EQ(with_var->data, "/from/var");

  f.vars["TARVIK_DATA"] = "";
  auto empty_var = parse({});
  ASSERT_TRUE(empty_var);
  EXPECT_EQ(empty_var->listen, "10.1.1.1:1");
  EXPECT_FALSE(empty_var->data);  // the present, empty variable hides the file's line

  f.vars["TARVIK_DATA"] = "\xff";  // not valid text: as if absent
  auto bad_var = parse({});
  ASSERT_TRUE(bad_var);
  EXPECT_EQ(bad_var->data, "/from/file");
}

// An option beats a variable, and a variable beats the file: cache_mb is 12 in the file, 64 from
// the variable and 1 from the option. The file sets no data directory, and neither do the others,
// so it is read.
TEST_F(EnvFile, LayersAndSilentBadValues) {
  write("TARVIK_SLOW_MS=500\nTARVIK_BACKUP_KEEP=3\nTARVIK_CACHE_MB=12\nTARVIK_FAILOVER_AFTER=x\n"
        "TARVIK_NO_CONSOLE=0\n");
  f.vars["TARVIK_SLOW_MS"] = "";            // present but empty: default, file line unused
  f.vars["TARVIK_BACKUP_KEEP"] = "letters";  // bad: default, no error
  f.vars["TARVIK_CACHE_MB"] = "64";
  auto r = parse({});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->slow_ms, 100u);
  EXPECT_EQ(r->backup_keep, 7u);
  EXPECT_EQ(r->cache_mb, 64u);
  EXPECT_FALSE(r->failover_after);
  EXPECT_TRUE(r->no_console);  // any value switches the console off, "0" too

  auto over = parse({"--cache-mb", "1"});
  ASSERT_TRUE(over);
  EXPECT_EQ(over->cache_mb, 1u);
  // The same text that a variable gets away with silently is an error on the command line.
  EXPECT_EQ(parse({"--slow-ms", "letters"}).error(), "--slow-ms needs a number");
}

TEST(EnvFileText, MissingFileCountsAsEmpty) {
  auto r = parse_plain({});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, ServeConfig{});
}

}  // namespace
