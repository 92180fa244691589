/*
 * Writes two entries through one store, then reopens the same path and checks that a lookup and
 * the integrity check find what was committed.
 */
#include <gtest/gtest.h>

#include "test_util.hpp"
#include "vellistor/store.hpp"

namespace vellistor {
namespace {

using testing::TempDir;

TEST(VellistorStore, CreatePutCommitReopenRead) {
  TempDir d;
  auto path = d.path("a.vell");
  {
    // The block destroys this store before the path is opened again below.
    auto s = Store::create_path(path);
    ASSERT_TRUE(s) << s.error();
    auto w = s->begin_write();
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->insert("t", "k1", "v1"));
    ASSERT_TRUE(w->insert("t", "k2", std::string(20000, 'x')));
    // Read before the commit, so the transaction must see its own insert.
    auto in = w->get("t", "k1");
    ASSERT_TRUE(in && *in);
    EXPECT_EQ(**in, "v1");
    ASSERT_TRUE(w->commit()) ;
    EXPECT_EQ(s->stats().generation, 1u);
  }
  auto s = Store::open_path(path);
  ASSERT_TRUE(s) << s.error();
  auto r = s->begin_read();
  auto v = r.get("t", "k2");
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, std::string(20000, 'x'));
  // A missing key is a successful result holding an empty value, not an error.
  auto none = r.get("t", "nope");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto rep = s->check();
  ASSERT_TRUE(rep);
  EXPECT_TRUE(rep->problems.empty()) << rep->problems.front();
  EXPECT_EQ(rep->entries, 2u);
}

}  // namespace
}  // namespace vellistor
