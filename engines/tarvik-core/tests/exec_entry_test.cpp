#include "sql_fixture.hpp"

using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

using ExecEntryTest = SqlTest;

TEST_F(ExecEntryTest, SyntaxErrorsAre42601) {
  auto e = fail("SELEC 1");
  EXPECT_EQ(e.code, "42601");
  EXPECT_NE(e.message.find("syntax error"), std::string::npos) << e.message;
}

}  // namespace
