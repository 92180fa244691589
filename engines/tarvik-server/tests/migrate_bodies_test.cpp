// The bodies of the migration endpoints: defaults, the positional form, and what is refused.

#include <gtest/gtest.h>

#include "migrate/migration_bodies.hpp"

namespace tarvik::server {
namespace {

TEST(MigrationBodies, StartTakesDefaultsAndRefusesNullsAndRepeats) {
  auto plain = json::decode_json<StartMigrationIn>(R"({"source":"sqlite:///f.db","other":[1]})");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->follow);
  EXPECT_EQ(plain->prefix, "");
  EXPECT_TRUE(plain->tables.empty());
  auto positional = json::decode_json<StartMigrationIn>(R"(["sqlite:///f.db", false, "p_"])");
  ASSERT_TRUE(positional);
  EXPECT_FALSE(positional->follow);
  EXPECT_EQ(positional->prefix, "p_");

  for (const char* bad : {"", "{}", "[]", "null", R"({"source":null})", R"({"source":"a","tables":null})",
                          R"({"source":"a","follow":null})", R"({"source":"a","tables":"t"})",
                          R"({"source":"a","tables":[1]})", R"({"source":"a","source":"b"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(json::decode_json<StartMigrationIn>(bad));
  }
  EXPECT_NE(json::decode_json<StartMigrationIn>("{}").error().to_string().find("source"), std::string::npos);
}

TEST(MigrationBodies, CutoverFencesUnlessToldNot) {
  EXPECT_TRUE(json::decode_json<CutoverIn>("{}")->fence);
  EXPECT_TRUE(json::decode_json<CutoverIn>("[]")->fence);
  EXPECT_FALSE(json::decode_json<CutoverIn>(R"({"fence":false})")->fence);
  EXPECT_FALSE(json::decode_json<CutoverIn>(R"({"fence":null})"));
  EXPECT_EQ(json::decode_json<InspectSourceIn>(R"({"source":"x"})")->source, "x");
  EXPECT_FALSE(json::decode_json<InspectSourceIn>(R"({"url":"x"})"));
}

}  // namespace
}  // namespace tarvik::server
