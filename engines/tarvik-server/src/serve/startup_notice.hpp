#pragma once

// The few lines a start prints once everything listens: where each front is, how the console
// is reached the first time, where the admin key is, and one command to try.

#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace tarvik::server {

struct AppState;

struct StartupFacts {
  std::string http_base;                 // "http://127.0.0.1:7900"
  std::optional<std::string> setup_url;  // while the console has no account
  bool console = true;
  bool replica = false;
};

std::string startup_notice(const AppState& state, const StartupFacts& facts);

}  // namespace tarvik::server
