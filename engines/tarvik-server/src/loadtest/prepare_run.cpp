/*
 * Brings a run from nothing but the server's state to a context its clients can work with, and
 * takes its key back afterwards. prepare_load_test goes step by step and returns the first error
 * as text; the key is made near the end, after the steps that can fail without it. The revoking
 * functions share one system principal and differ in whom they tell about a failure: the caller,
 * the run log or the server log.
 */
#include "loadtest/prepare_run.hpp"

#include "access/key_admin.hpp"
#include "runtime/app_state.hpp"
#include "runtime/log.hpp"
#include "tarvik-storage/key_store.hpp"
#include "tarvik-storage/engine.hpp"

namespace tarvik::server {

namespace {

// The identity under which keys and the database are managed here; no user's request stands behind
// these calls.
Principal preparation_principal() {
  Principal p;
  p.role = "admin";
  p.label = "system:loadtest";
  p.admin = true;
  return p;
}

std::string engine_error(const values::SqlError& e) { return e.message + " (" + e.code + ")"; }

}  // namespace

std::string own_base_url(const boost::asio::ip::address& address, unsigned short port, bool tls) {
  std::string host = address.is_unspecified() ? "127.0.0.1" : address.to_string();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return std::string(tls ? "https" : "http") + "://" + host + ":" + std::to_string(port);
}

AgentTrust own_server_trust(const AppState& app, const std::string& base_url) {
  AgentTrust trust;
  if (!app.http_tls) return trust;
  trust.ca_file = app.http_tls_cert;
  // On loopback the run talks to this very process, whose certificate is its root of trust;
  // the name in it is the public one and cannot match 127.0.0.1.
  trust.check_name = !loopback_url(base_url);
  return trust;
}

void revoke_run_key(AppState& app, LoadRun& run, const std::string& key_id) {
  // An empty id means there is no key to revoke.
  if (key_id.empty() || !app.engine) return;
  auto db = app.engine->database(std::string(loadtest_database));
  if (!db) {
    run.log("error", "server", "could not revoke the run's key: " + engine_error(db.error()));
    return;
  }
  if (auto revoked = revoke_key(**db, preparation_principal(), key_id); !revoked)
    run.log("error", "server", "could not revoke the run's key: " + engine_error(revoked.error()));
}

std::expected<void, std::string> revoke_runner_keys(Database& db) {
  auto keys = list_keys(db);
  if (!keys) return std::unexpected(engine_error(keys.error()));
  // Keys already revoked are passed over, so a repeat is harmless. The first failure ends the loop
  // and later keys stay live, which is why callers must look at the result.
  for (const auto& k : *keys)
    if (k.name == runner_key_name && !k.revoked_at)
      if (auto revoked = revoke_key(db, preparation_principal(), k.id); !revoked)
        return std::unexpected(engine_error(revoked.error()));
  return {};
}

void revoke_leftover_run_keys(AppState& app) {
  if (!app.engine) return;
  auto db = app.engine->database(std::string(loadtest_database));
  if (!db) return;  // no run has ever prepared it
  if (auto revoked = revoke_runner_keys(**db); !revoked)
    log_warn("tarvik", "could not revoke the keys of earlier load-test runs", {{"error", revoked.error()}});
}

std::expected<PreparedRun, std::string> prepare_load_test(std::shared_ptr<AppState> app) {
  auto run = app->loadtest;
  if (!run || !app->engine) return std::unexpected("the load test is not available on this server");
  // Read once, so the check and the URL use the same value.
  const unsigned short port = app->http_port.load();
  if (port == 0) return std::unexpected("the server's own address is unknown");
  const std::string base_url = own_base_url(app->listen.address(), port, app->http_tls);

  const Principal principal = preparation_principal();
  const std::string name(loadtest_database);
  Engine& engine = *app->engine;
  // A failed lookup is taken to mean that the database does not exist yet; if something else was
  // wrong, the creation or the second lookup reports it.
  if (!engine.database(name)) {
    auto created = engine.create_database(principal, name);
    if (!created) return std::unexpected(engine_error(created.error()));
    // Databases are not spread over a cluster in this build: "loadtest" stays local.
    run->log("info", "server", "created the " + name + " database");
  }
  auto db = engine.database(name);
  if (!db) return std::unexpected(engine_error(db.error()));

  // This must come before the new key is made: revoking goes by name, and the run's own key bears
  // the same one.
  if (auto revoked = revoke_runner_keys(**db); !revoked) return std::unexpected(revoked.error());

  auto made = engine.create_database_key(principal, name, admin_identity(std::string(runner_key_name)));
  if (!made) return std::unexpected(engine_error(made.error()));

  PreparedRun prepared;
  prepared.app = app;
  prepared.run = run;
  // The secret goes into the context alone; PreparedRun keeps just the id, which is enough for
  // revoke_run_key.
  prepared.context = std::make_shared<WorkloadContext>(base_url, made->secret, own_server_trust(*app, base_url));
  prepared.intensity = run->intensity();
  prepared.key_id = made->key.id;
  return prepared;
}

}  // namespace tarvik::server
