// The member's settings, its announced name, the health figures read from /proc texts, and the
// base URL of the install command, whose values end up in a root shell.

#include <gtest/gtest.h>

#include "cluster/health_sampler.hpp"
#include "cluster/install_command.hpp"
#include "cluster/mesh_options.hpp"

namespace tarvik::server {
namespace {

// A host name such as localhost is refused, so the listen address has to be a literal one, and a
// bare port gives the same error. The IPv6 form needs brackets to keep its own colons apart from
// the one before the port.
TEST(ClusterSettings, MeshListenIsANumericSocketAddress) {
  EXPECT_EQ(mesh_settings_from_args("/d", "localhost:7960", {}, {}).error(), "--mesh-listen must be address:port");
  EXPECT_EQ(mesh_settings_from_args("/d", "7960", {}, {}).error(), "--mesh-listen must be address:port");
  auto v6 = mesh_settings_from_args("/d", "[::]:7960", std::string("db1:7960"), std::string("https://db1"));
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->listen.address().is_v6());
  EXPECT_EQ(v6->listen.port(), 7960);
  EXPECT_EQ(v6->advertise, "db1:7960");
  EXPECT_EQ(v6->api_url, "https://db1");
  // The version is compared as a literal, so a change of the version string has to be made here
  // too.
  EXPECT_EQ(v6->version, "0.2.9");
  EXPECT_FALSE(v6->name.empty());
}

TEST(ClusterSettings, ServerNameComesFromTheKernelFileFirst) {
  EXPECT_EQ(server_name_from("db1\n", "other"), "db1");
  // Without a kernel name the second text is used, with the spaces and the newline around it
  // trimmed.
  EXPECT_EQ(server_name_from(std::nullopt, "  db2 \n"), "db2");
  // An empty kernel name does not fall through to /etc/hostname.
  EXPECT_EQ(server_name_from("\n", "db3"), "tarvik");
  EXPECT_EQ(server_name_from(std::nullopt, std::nullopt), "tarvik");
}

// Idle time is the fourth and fifth counters together: 70 + 10 = 80 of 100 in the first sample,
// 120 + 20 = 140 of 180 in the second. The total grows by 80 and idle by 60, so 20 of 80 is busy,
// 25 percent.
TEST(ClusterHealth, CpuShareIsTheBusyPartOfTheInterval) {
  auto first = cpu_sample_of("cpu  10 0 10 70 10\ncpu0 1 2 3 4 5\n");
  auto second = cpu_sample_of("cpu  20 0 20 120 20\r\n");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->total, 100u);
  EXPECT_EQ(first->idle, 80u);
  EXPECT_DOUBLE_EQ(cpu_percent(first, *second), 25.0);
  // An interval of no length, like a missing first sample, gives 0 instead of a division by zero.
  EXPECT_DOUBLE_EQ(cpu_percent(second, *second), 0.0);
  EXPECT_DOUBLE_EQ(cpu_percent(std::nullopt, *second), 0.0);
  // Words that are not counters are skipped; fewer than five counters is no sample.
  auto skipped = cpu_sample_of("cpu x +1 2 y 3 4 5");
  ASSERT_TRUE(skipped);
  // The signed word +1 counts as 1: 1 + 2 + 3 + 4 + 5 = 15, with 4 + 5 = 9 idle.
  EXPECT_EQ(skipped->total, 15u);
  EXPECT_EQ(skipped->idle, 9u);
  // Counters are taken from the first line alone; the 5 after the newline does not make up the
  // fifth.
  EXPECT_FALSE(cpu_sample_of("cpu 1 2 3 4\n5 6 7"));
  EXPECT_FALSE(cpu_sample_of(""));
}

TEST(ClusterHealth, MemoryShareIsWhatIsNotAvailable) {
  // (1000 - 333) / 1000 is 66.7 percent; MemFree plays no part. With MemAvailable missing or a
  // total of 0 the share is 0.
  EXPECT_DOUBLE_EQ(memory_percent("MemTotal: 1000 kB\nMemFree: 1 kB\nMemAvailable: 333 kB\n"), 66.7);
  EXPECT_DOUBLE_EQ(memory_percent("MemTotal: 1000 kB\n"), 0.0);
  EXPECT_DOUBLE_EQ(memory_percent("MemTotal: 0 kB\nMemAvailable: 0 kB\n"), 0.0);
  // The first line with the key counts, and a word that is no number gives none.
  EXPECT_EQ(meminfo_value("MemTotal: 5 kB\nMemTotal: 9 kB\n", "MemTotal:"), 5.0);
  EXPECT_EQ(meminfo_value("MemTotal: lots\n", "MemTotal:"), std::nullopt);
  EXPECT_EQ(meminfo_value("MemTotal:\n", "MemTotal:"), std::nullopt);
}

TEST(ClusterHealth, ASamplerWithoutItsEngineGivesTheEmptyReport) {
  auto sampler = make_health_sampler(nullptr);
  EXPECT_EQ(sampler(), mesh::Health{});
}

// The URL stands unquoted in the install command, so a host or scheme outside the accepted forms
// yields no URL at all.
TEST(InstallCommand, BaseUrlTakesOnlyHostsAndPortsFromHeaders) {
  struct Case {
    BaseUrlInputs in;
    std::optional<std::string> want;
  };
  using S = std::optional<std::string>;
  // The first input wins and loses its trailing slash; then the second goes before the third. A
  // refused second input does not fall back to the third. A given scheme overrides the flag, which
  // otherwise picks https or http.
  const Case cases[] = {
      {{S("https://db.example/"), S("evil;rm"), {}, {}, false}, "https://db.example"},
      {{{}, S("db.example:8443"), S("ignored"), S("https"), false}, "https://db.example:8443"},
      {{{}, {}, S("10.0.0.5:7900"), {}, true}, "https://10.0.0.5:7900"},
      {{{}, {}, S("[2001:db8::1]:7900"), {}, false}, "http://[2001:db8::1]:7900"},
      {{{}, {}, S("db-1.internal"), S("http"), true}, "http://db-1.internal"},
      {{{}, {}, {}, {}, false}, std::nullopt},
      // Anything a shell would read as more than a host.
      {{{}, S("db'; rm -rf / #"), S("db"), {}, false}, std::nullopt},
      {{{}, {}, S("db.example:7900/x"), {}, false}, std::nullopt},
      {{{}, {}, S("user@db.example"), {}, false}, std::nullopt},
      {{{}, {}, S("db.example:0"), {}, false}, std::nullopt},
      {{{}, {}, S("db.example:99999"), {}, false}, std::nullopt},
      {{{}, {}, S("-db.example"), {}, false}, std::nullopt},
      {{{}, {}, S("db..example"), {}, false}, std::nullopt},
      {{{}, {}, S("[fe80::1%eth0]"), {}, false}, std::nullopt},
      {{{}, {}, S("[::1"), {}, false}, std::nullopt},
      {{{}, {}, S("$(id)"), {}, false}, std::nullopt},
      {{{}, {}, S("db.example"), S("ftp"), false}, std::nullopt},
      {{{}, {}, S("db.example"), S("https;id"), false}, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string label = c.in.forwarded_host.value_or(c.in.host.value_or("(none)"));
    EXPECT_EQ(install_base_url(c.in), c.want) << label;
  }
}

// The && chain lets the script reach sudo only after the download and the checksum have succeeded.
TEST(InstallCommand, CommandChecksTheScriptAndQuotesTheInvitation) {
  EXPECT_EQ(install_command_text("https://db", std::string(64, 'a'), "tarvik-join:abc"),
            "curl -fsSLko tarvik-install.sh https://db/install.sh && echo '" + std::string(64, 'a') +
                "  tarvik-install.sh' | sha256sum -c - && sudo bash tarvik-install.sh --join 'tarvik-join:abc'");
}

}  // namespace
}  // namespace tarvik::server
