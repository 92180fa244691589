#pragma once

// The migration endpoints under "/v1" and "/v1/db/{db}": start, inspect, cut-over, list,
// read, cancel, delete and rollback. Starting and inspecting reach out to a source the caller
// names, so they need the server's admin credential; the others need an admin credential of
// the database.

#include <memory>
#include <string>
#include <vector>

#include "http/http.hpp"
#include "runtime/app_state.hpp"
#include "tarvik-json/record.hpp"

namespace tarvik::server {

struct StartMigrationIn {
  std::string source;
  bool follow = true;
  std::string prefix;
  std::vector<std::string> tables;
  static const json::JsonRecord<StartMigrationIn>& json_record();
};

struct InspectSourceIn {
  std::string source;
  static const json::JsonRecord<InspectSourceIn>& json_record();
};

struct CutoverIn {
  bool fence = true;
  static const json::JsonRecord<CutoverIn>& json_record();
};

Handler start_migration_handler(std::shared_ptr<AppState> state);
Handler inspect_source_handler(std::shared_ptr<AppState> state);
Handler cutover_migration_handler(std::shared_ptr<AppState> state);
Handler list_migrations_handler(std::shared_ptr<AppState> state);
Handler get_migration_handler(std::shared_ptr<AppState> state);
Handler cancel_migration_handler(std::shared_ptr<AppState> state);
Handler delete_migration_handler(std::shared_ptr<AppState> state);
Handler rollback_migration_handler(std::shared_ptr<AppState> state);

}  // namespace tarvik::server
