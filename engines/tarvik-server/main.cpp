/*
 * Passes the process arguments, program name first, to cli_dispatch and returns its status.
 */
#include <string_view>
#include <vector>

#include "tarvik-server/cli.hpp"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv, argv + argc);
  return tarvik::server::cli_dispatch(args);
}
