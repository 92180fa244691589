#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "cluster_support.hpp"
#include "shell_command.hpp"
#include "tarvik_process.hpp"

namespace {

using namespace tarvik_test;

std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The command line run by the shell, with only the variables a test names.
std::string tarvik_command(const std::string& args) {
  return "env -i TARVIK_NO_HARDEN=1 NO_COLOR=1 " + shell_quote(tarvik_binary().string()) + " " + args;
}

TEST(Cli, VersionAndUsage) {
  for (std::string w : {"version", "-V", "--version"}) {
    auto r = run_tarvik({w});
    EXPECT_EQ(r.status, 0) << w;
    EXPECT_EQ(r.out, "tarvik 0.2.9\n") << w;
  }
  auto none = run_tarvik({});
  EXPECT_EQ(none.status, 0);
  EXPECT_TRUE(none.out.starts_with("Tarvik server\n\nUsage:\n  tarvik init    --data <dir>"));
  EXPECT_TRUE(none.out.ends_with("the newest --backup-keep (default 7) are kept.\n"));
  for (std::string w : {"help", "-h", "--help", "Serve", "frobnicate"}) {
    auto r = run_tarvik({w});
    EXPECT_EQ(r.status, 0) << w;
    EXPECT_EQ(r.out, none.out) << w;
  }
}

TEST(Cli, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"help", "--nope"}, "unknown option --nope"},
      {{"version", "--listen"}, "--listen needs a value"},
      {{"join"}, "usage: tarvik join '<invitation from the Wardhall>'"},
      {{"join", "--data", "/tmp"}, "usage: tarvik join '<invitation from the Wardhall>'"},
      {{"join", "tarvik-join:abc"}, "--data is required"},
      {{"join", "tarvik-join:abc", "--bogus"}, "unknown option --bogus"},
      {{"init"}, "--data is required"},
      // An empty value (an unset shell variable) is no directory, not the working one.
      {{"init", "--data", ""}, "--data is required"},
      {{"setup-link", "--data", ""}, "--data is required"},
      {{"init", "--data", "/tmp/x", "--encrypt"}, "--encrypt needs --key-file <file>"},
      {{"recovery-link", "--data", "/tmp/x"}, "--email is required"},
      {{"recovery-link"}, "--data is required"},
      {{"backup", "--data", "/tmp/x"}, "--out is required"},
      {{"backup", "--out", "f"}, "--database is required (or system)"},
      {{"restore", "--database", "shop"}, "--backup is required"},
      {{"rotate-key", "--key-file", "k"}, "--new-key-file is required"},
      {{"rotate-key", "--new-key-file", "k"}, "--key-file (the current key) is required"},
      {{"replication", "--data", "/tmp/x"}, "the server is not running (start it first)"},
      {{"promote"}, "--data is required"},
  };
  for (const Case& c : cases) {
    auto r = run_tarvik(c.args);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.err, "tarvik: " + c.err + "\n");
    EXPECT_EQ(r.out, "") << c.err;
  }
}

TEST(Cli, ServeWithoutDataLogsThenRefuses) {
  auto r = run_tarvik({"serve"}, {{"TARVIK_NO_HARDEN", "1"}, {"NO_COLOR", "1"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "tarvik: --data is required\n");
}

TEST(Cli, MigrateArgumentsAreNotParsedAsServeOptions) {
  // The refusal is the migrate command's own, with its usage, not the serve options' one.
  auto r = run_tarvik({"migrate", "--from", "postgres://x", "--whatever"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("tarvik: unknown option --whatever\n\nUsage:\n  tarvik migrate --from")) << r.err;
}

TEST(Cli, DataFromTheEnvironment) {
  auto r = run_tarvik({"replication"}, {{"TARVIK_DATA", "/tmp/somewhere"}});
  EXPECT_EQ(r.err, "tarvik: the server is not running (start it first)\n");
}

// A standard stream the caller closed must not become the number of a store's descriptor:
// what the process writes there (here the refusal of a bad --listen, written after the data
// directory was opened) would land in the store's first page.
TEST(Cli, ClosedStandardStreamsNeverReachTheStore) {
  TempDir dir;
  ASSERT_FALSE(init_data_dir(dir.path()).empty());
  const auto data = shell_quote(dir.path().string());
  // The first open settles the file (its initial size is trimmed); later ones leave it as it is.
  ASSERT_EQ(shell(tarvik_command("serve --data " + data + " --listen bad >/dev/null 2>&1")).second, 2);
  const std::string before = file_bytes(dir.path() / "system.tarvik");
  for (const char* closed : {"2>&-", "<&- >&- 2>&-"}) {
    EXPECT_EQ(shell(tarvik_command("serve --data " + data + " --listen bad " + closed)).second, 2) << closed;
    EXPECT_TRUE(file_bytes(dir.path() / "system.tarvik") == before) << closed;
  }
  auto version = shell(tarvik_command("version >&-"));
  EXPECT_EQ(version.second, 0);
}

// What a command prints may be all the operator gets of it: init shows the admin key once.
TEST(Cli, OutputThatCannotBeWrittenIsAFailure) {
  TempDir dir;
  const auto data = shell_quote((dir.path() / "d").string());
  for (const std::string& args : {"init --data " + data, std::string("version")}) {
    auto r = shell(tarvik_command(args + " 2>&1 >/dev/full"));
    EXPECT_EQ(r.second, 2) << args;
    EXPECT_EQ(r.first, "tarvik: cannot write to standard output: No space left on device\n") << args;
  }
}

// The log is the server's standard output; a reader of it that goes away (a pager, a log
// shipper restarting) must not end the server.
TEST(Cli, ServeOutlivesTheReaderOfItsLog) {
  TempDir dir;
  ASSERT_FALSE(init_data_dir(dir.path()).empty());
  const unsigned short port = cluster::free_port();
  const std::string binary = tarvik_binary().string(), data = dir.path().string(),
                    listen = "127.0.0.1:" + std::to_string(port);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[0]);  // nobody reads the log
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    ::dup2(pipe_fds[1], 2);
    char* const envp[] = {const_cast<char*>("TARVIK_NO_HARDEN=1"), nullptr};
    ::execle(binary.c_str(), binary.c_str(), "serve", "--data", data.c_str(), "--listen", listen.c_str(),
             static_cast<char*>(nullptr), envp);
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  bool listening = false;
  for (int i = 0; i < 200 && !listening; ++i) {
    const int fd = connect_loopback(port);
    listening = fd >= 0;
    if (listening) ::close(fd);
    else std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int answered = 0;
  for (int i = 0; listening && i < 3; ++i)  // each request is logged
    if (http_request(port, "GET", "/v1/health").status == 200) ++answered;
  int raw = 0;
  const bool running = ::waitpid(pid, &raw, WNOHANG) == 0;
  EXPECT_TRUE(running) << "ended with " << raw;
  EXPECT_EQ(answered, 3);
  if (!running) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, &raw, 0);
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw;
}

// A data directory that cannot be looked into is not one that holds no server: the refusal
// names the reason instead of asking for an init.
TEST(Cli, AnUnreachableDataDirectoryIsNamedWithItsReason) {
  TempDir dir;
  const auto loop = dir.path() / "loop";
  std::filesystem::create_symlink(loop, loop);
  const std::string why = "cannot open " + (loop / "system.tarvik").string() +
                          ": Too many levels of symbolic links (58030) (is the server stopped?)";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"serve", "--data", loop.string()},
        {"backup", "--data", loop.string(), "--database", "system", "--out", (dir.path() / "b").string()},
        {"restore", "--data", loop.string(), "--database", "system", "--backup", (dir.path() / "b").string()},
        {"setup-link", "--data", loop.string()}}) {
    auto r = run_tarvik(args, {{"TARVIK_NO_HARDEN", "1"}});
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.err, "tarvik: " + why + "\n") << args[0];
  }
  // Another user's directory, the common case, when this test may switch users.
  if (::geteuid() != 0 || shell("command -v setpriv >/dev/null").second != 0) return;
  const auto data = dir.path() / "owned";
  ASSERT_FALSE(init_data_dir(data).empty());
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
  auto r = shell("setpriv --reuid=nobody --regid=nogroup --clear-groups " +
                 tarvik_command("setup-link --data " + shell_quote(data.string()) + " 2>&1"));
  EXPECT_EQ(r.second, 2);
  EXPECT_EQ(r.first, "tarvik: cannot open " + (data / "system.tarvik").string() +
                         ": Permission denied (58030) (is the server stopped?)\n");
}

}  // namespace
