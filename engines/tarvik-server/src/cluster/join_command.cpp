/*
 * Runs the asynchronous join to its end on a private event loop and turns the outcome into a
 * printed line and an exit status. join_command builds the settings from the serve options and
 * hands them, with the invitation, to run_join_command; a failure of either step goes through
 * `die`.
 */
#include "cluster/join_command.hpp"

#include <cstdio>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "cluster/mesh_options.hpp"
#include "runtime/log.hpp"

namespace tarvik::server {

std::expected<std::string, std::string> run_join_command(std::string invitation, mesh::MeshSettings settings) {
  boost::asio::io_context io(1);
  auto done = boost::asio::co_spawn(io, mesh::join_cluster(std::move(invitation), std::move(settings)),
                                    boost::asio::use_future);
  // run() returns once the coroutine has finished and no work is left. It has to come before
  // done.get(), which would otherwise block the only thread that could finish the join.
  io.run();
  std::expected<mesh::Identity, std::string> joined = std::unexpected(std::string("the join did not finish"));
  try {
    joined = done.get();
  } catch (const std::exception& e) {
    joined = std::unexpected(std::string(e.what()));
  }
  if (!joined) return std::unexpected(joined.error());
  return "This server joined cluster " + joined->clusterId + " as member " + mesh::member_text(joined->nodeId) +
         " (reached at " + joined->meshAddr + "). Start or restart it to take part: sudo systemctl restart tarvik";
}

int join_command(std::string invitation, const ServeConfig& config) {
  auto settings = mesh_settings_from_args(*config.data, config.mesh_listen, config.mesh_public, config.public_url);
  if (!settings) return die(settings.error());
  auto joined = run_join_command(std::move(invitation), std::move(*settings));
  if (!joined) return die(joined.error());
  std::printf("%s\n", joined->c_str());
  return 0;
}

}  // namespace tarvik::server
