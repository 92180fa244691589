// The installer script as GET /install.sh serves it: its headers, its syntax, and the checks
// it makes before it changes anything on the host. Those run as an unprivileged user with
// `id -u` answering 0, so that a check that failed to stop the script could not install.

#include <fstream>

#include "cluster_support.hpp"

namespace tarvik_test::cluster {
namespace {

namespace fs = std::filesystem;

class Installer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new Server();
    ASSERT_TRUE(server_->started());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    auto r = http_request(server_->port(), "GET", "/install.sh");
    ASSERT_EQ(r.status, 200);
    response_ = r;
    // The script runs as uid 65534, which gets at this directory through the bits for others: read
    // and search, but no write, so it cannot alter what it runs.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    script_ = dir_.path() / "install.sh";
    std::ofstream(script_, std::ios::binary) << r.body;
    fs::create_directories(dir_.path() / "bin");
    // Calls other than `id -u` go on by absolute path; by bare name, PATH would find this file
    // again and loop.
    std::ofstream(dir_.path() / "bin" / "id") << "#!/bin/sh\n[ \"$1\" = -u ] && { echo 0; exit 0; }\nexec /usr/bin/id \"$@\"\n";
    // 0777 without the two write bits is 0755; without an execute bit the PATH search would pass
    // over this file.
    fs::permissions(dir_.path() / "bin" / "id", fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
    fs::permissions(dir_.path() / "bin", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec |
                                             fs::perms::group_read | fs::perms::group_exec);
  }

  // The script's standard error and exit status as the unprivileged user.
  std::pair<std::string, int> run(const std::string& args, bool seem_root = true) const {
    const std::string path = seem_root ? (dir_.path() / "bin").string() + ":/usr/bin:/bin:/usr/sbin:/sbin"
                                       : "/usr/bin:/bin:/usr/sbin:/sbin";
    // The order of the redirections matters: standard error takes over the captured output first,
    // then standard output is discarded. The other way round, both would be lost. `args` is pasted
    // into a shell line, so a case must quote its own links.
    return shell("cd / && setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=" + path + " bash " +
                 script_.string() + " " + args + " 2>&1 >/dev/null");
  }

  std::string invitation(std::optional<std::string> bin, std::string arch = "x86_64") const {
    tarvik::mesh::Invitation inv;
    inv.cluster = "0123456789abcdef";
    inv.mesh = {"127.0.0.1:1"};
    inv.ca = std::string(64, 'a');
    inv.token = std::string(48, 'b');
    inv.api = "http://127.0.0.1:" + std::to_string(server_->port());
    // Ten minutes ahead, so that a refusal is not due to the link's age.
    inv.expiresMs = tarvik::mesh::now_ms() + 600'000;
    inv.bin = std::move(bin);
    inv.arch = std::move(arch);
    return tarvik::mesh::encode_invitation(inv);
  }

  static inline Server* server_ = nullptr;
  HttpResponse response_;
  TempDir dir_;
  fs::path script_;
};

TEST_F(Installer, IsServedToAnyoneAsAValidScript) {
  EXPECT_EQ(response_.headers["content-type"], "text/x-shellscript; charset=utf-8");
  EXPECT_EQ(response_.headers["cache-control"], "no-store");
  EXPECT_EQ(http_request(server_->port(), "GET", "/install.sh").body, response_.body);
  // `bash -n` parses the script without running any of it.
  EXPECT_EQ(shell("bash -n " + script_.string() + " 2>&1").second, 0);
  auto [help, status] = shell("bash " + script_.string() + " --help");
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(help.starts_with("Tarvik installer")) << help;
  EXPECT_NE(help.find("--uninstall [--purge]"), std::string::npos) << help;
  EXPECT_NE(help.find("nothing unverified is run"), std::string::npos) << help;
}

TEST_F(Installer, RefusesBeforeChangingAnything) {
  const std::string port = std::to_string(free_port());
  const std::string no_bin = invitation(std::nullopt);
  const std::string arm = invitation(std::string(64, 'c'), "aarch64");
  // The digest is present and the architecture is the default x86_64, so this link gets as far as
  // the download, where the server refuses a token it never issued.
  const std::string wrong_token = invitation(std::string(64, 'c'));
  TempDir release;
  // Both files exist, which takes the case past the check for missing files and on to the
  // signature, which 64 letters x cannot satisfy.
  std::ofstream(release.path() / "SHA256SUMS") << std::string(64, '0') << "  tarvik-1.0-x86_64-linux.tar.gz\n";
  std::ofstream(release.path() / "SHA256SUMS.sig") << std::string(64, 'x');
  fs::permissions(release.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  struct Case {
    std::string args;
    std::string error;
    bool seem_root = true;
  };
  // The cases also pin the order of the checks: with the server's own port and no release source,
  // the port is what is reported, while a free port leads to the question about the source. The
  // aarch64 case expects an x86_64 host.
  const Case cases[] = {
      {"--port " + port, "run as root (sudo bash install.sh …)", false},
      {"--bogus", "unknown option --bogus (see --help)"},
      {"--port " + port, "say where releases come from: --url <base URL> or --from <dir>"},
      {"--port " + port + " --from /nonexistent", "--from /nonexistent is not a directory"},
      {"--port " + port + " --from " + dir_.path().string(), dir_.path().string() + " needs SHA256SUMS and SHA256SUMS.sig"},
      {"--port " + port + " --from " + release.path().string(), "the release signature is invalid; nothing was installed"},
      {"--port " + port + " --pg-port 54a", "--pg-port needs a port number"},
      {"--port " + port + " --kafka-port 9o92", "--kafka-port needs a port number"},
      {"--port " + port + " --join nope", "--join takes the invitation from the Wardhall (it starts with tarvik-join:)"},
      {"--port " + port + " --join '" + no_bin + "'",
       "this invitation has no download address; install with --url or --from, then run: tarvik join '<invitation>'"},
      {"--port " + port + " --join '" + arm + "'", "the cluster runs aarch64 builds; this machine is x86_64"},
      {"--port " + port + " --join '" + wrong_token + "'",
       "cannot download the build from http://127.0.0.1:" + std::to_string(server_->port()) +
           " (has the invitation expired?)"},
      {"--port " + std::to_string(server_->port()), "port " + std::to_string(server_->port()) +
                                                        " is already in use; choose another with --port"},
      {"--upgrade", "Tarvik is not installed"},
      {"--rollback", "there is no previous version to roll back to"},
  };
  for (const auto& c : cases) {
    auto [err, status] = run(c.args, c.seem_root);
    EXPECT_EQ(status, 1) << c.args << "\n" << err;
    // The newline at the end makes the message match up to its last character, so a longer one
    // fails.
    EXPECT_NE(err.find("error:\033[0m " + c.error + "\n"), std::string::npos) << c.args << "\n" << err;
  }
  // These are the host's real paths, so the test needs a machine where Tarvik is not installed, as
  // does the `--upgrade` case.
  EXPECT_FALSE(fs::exists("/usr/local/bin/tarvik"));
  EXPECT_FALSE(fs::exists("/etc/tarvik"));
  // A value option without its value ends the script with the shell's own error.
  EXPECT_NE(run("--port").second, 0);
}

}  // namespace
}  // namespace tarvik_test::cluster
