#pragma once

// The engines report of GET /v1/engines: every engine of the server in a fixed order, each with
// a state word, a one-line summary, labelled figures, a row per database (or per job, replica,
// listener) and how long its check took. Nothing is cached: every call checks everything again,
// on a blocking thread, since it opens stores, reads trees and makes TCP connections.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "tarvik-json/value.hpp"

namespace tarvik::server {

struct AppState;

// "ok" and "off" rank 0, "idle" 1, "warn" 2, "error" 3; a state only ever moves to a worse rank.
int state_rank(std::string_view word);

struct EngineItem {
  std::string name;
  std::string status;
  std::string detail;
};

struct EngineHealth {
  EngineHealth(std::string id_, std::string name_) : id(std::move(id_)), name(std::move(name_)) {}

  std::string id;
  std::string name;
  std::string status = "ok";
  std::string summary;
  std::vector<std::pair<std::string, std::string>> metrics;
  std::vector<EngineItem> items;
  double check_ms = 0;

  void raise_state(std::string_view word);
  // A "warn" or "error" row raises the engine's state with it; "ok", "idle" and "off" rows do not.
  void add_item(std::string item_name, std::string_view word, std::string item_detail);
  void add_metric(std::string label, std::string value) { metrics.emplace_back(std::move(label), std::move(value)); }
  void add_metric_count(std::string label, std::uint64_t n) { add_metric(std::move(label), std::to_string(n)); }
  // A protocol listener's figure: "off" when not configured, its answer time when it accepts a
  // connection within 2 s, else "not answering" with an "error" row named after the label.
  void probe_listener(std::string label, const std::optional<boost::asio::ip::tcp::endpoint>& address,
                      const std::optional<std::string>& shown);

  // {"checkMs","id","items","metrics","name","status","summary"}
  json::JsonValue to_json() const;
};

// "1 key", "0 keys", "3 keys".
std::string count_phrase(std::uint64_t n, std::string_view singular, std::string_view plural);
// "512 B", "1.5 KB", ... up to "TB" (a petabyte reads 1024.0 TB).
std::string size_text(std::uint64_t bytes);
// "just now", "5 min ago", "3.5 h ago", "4 days ago".
std::string age_text(double hours);

// The whole report: {"checkedAt","engines","role","server","status","version"}. Never fails:
// whatever goes wrong becomes a row or a figure.
json::JsonValue engines_health_report(AppState& state);

}  // namespace tarvik::server
