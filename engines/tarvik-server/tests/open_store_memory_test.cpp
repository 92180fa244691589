// Every database holds page stores open for as long as the server runs (its SQL store from
// start-up, the cache's and the others' from first use), so what an open store costs before
// it reads anything is paid once per database and engine: it must stay small, or a server
// with a few hundred small databases runs out of memory.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tarvik_process.hpp"

namespace {

using namespace tarvik_test;

long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

TEST(OpenStoreMemory, AnEmptyDatabaseInUseCostsLittleResidentMemory) {
  Server s({}, {{"TARVIK_NO_HARDEN", "1"}});
  ASSERT_TRUE(s.started()) << s.output();
  auto make_and_use = [&](const std::string& name) {
    auto made = bearer_request(s.port(), "POST", "/v1/databases", s.admin_key(), R"({"name":")" + name + R"("})");
    ASSERT_EQ(made.status, 201) << made.body;
    const std::string key = string_member(made.body, "key");
    auto query = bearer_request(s.port(), "POST", "/v1/db/" + name + "/query", key, R"({"sql":"SELECT 1"})");
    ASSERT_EQ(query.status, 200) << query.body;
    ASSERT_EQ(bearer_request(s.port(), "PUT", "/v1/db/" + name + "/cache/k", key, "v").status, 200);
  };
  // The first ones also warm what every request shares.
  for (int i = 0; i < 3; ++i) make_and_use("warm" + std::to_string(i));
  const long before = resident_kib(s.pid());
  constexpr int kDatabases = 40;
  for (int i = 0; i < kDatabases; ++i) make_and_use("db" + std::to_string(i));
  const long grown = resident_kib(s.pid()) - before;
  // Each of these opened two stores and wrote their first pages, some 3.5 MiB in all; a
  // store's tables reserved up front for a large file must not be resident besides.
  EXPECT_LT(grown, kDatabases * 8192L) << grown << " KiB for " << kDatabases << " databases";
}

}  // namespace
