#pragma once

// The preparation of every load-test run, on its runner thread: the "loadtest" database, a
// fresh "loadtest-runner" admin key after revoking the earlier ones, the server's own URL and
// the trust for its certificate, and the run's WorkloadContext.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "loadtest/http_agent.hpp"
#include "loadtest/load_run.hpp"
#include "loadtest/workload_context.hpp"

namespace tarvik::inline storage {
class Database;
}

namespace tarvik::server {

struct AppState;

struct PreparedRun {
  std::shared_ptr<AppState> app;
  std::shared_ptr<LoadRun> run;
  std::shared_ptr<WorkloadContext> context;
  Intensity intensity = Intensity::light;
  // The id of the run's key, revoked when the run ends.
  std::string key_id;
};

inline constexpr std::string_view runner_key_name = "loadtest-runner";

std::expected<PreparedRun, std::string> prepare_load_test(std::shared_ptr<AppState> app);

// "{scheme}://{host}:{port}": the unspecified address becomes 127.0.0.1, IPv6 goes in brackets.
std::string own_base_url(const boost::asio::ip::address& address, unsigned short port, bool tls);
// How the run's clients trust the server: its own certificate as the only root, and its name
// checked except on a loopback address.
AgentTrust own_server_trust(const AppState& app, const std::string& base_url);

// Revokes every live "loadtest-runner" key of the database.
std::expected<void, std::string> revoke_runner_keys(Database& db);
// At start no run is under way, so a runner key still live was left by a process that was killed
// mid-run: it is revoked before anyone can use it. A failure is logged.
void revoke_leftover_run_keys(AppState& app);

// Revokes the run's key; a failure is logged to the run log.
void revoke_run_key(AppState& app, LoadRun& run, const std::string& key_id);

}  // namespace tarvik::server
