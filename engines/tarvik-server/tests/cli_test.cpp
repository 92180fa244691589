#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "tarvik-server/cli.hpp"

namespace {

using tarvik::server::cli_dispatch;

TEST(Cli, VersionWordsAndUsage) {
  for (std::string_view w : {"version", "-V", "--version", "help", "Serve"}) {
    std::array<std::string_view, 2> args{"tarvik", w};
    EXPECT_EQ(cli_dispatch(args), 0) << w;
  }
  std::array<std::string_view, 1> none{"tarvik"};
  EXPECT_EQ(cli_dispatch(none), 0);
}

}  // namespace
