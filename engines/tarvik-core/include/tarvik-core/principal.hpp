#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tarvik::core {

// The authenticated caller of a statement. Storage reads only `admin`; the statement layer
// reads the role (grants and row-level security), tenant and user id (settings) and the
// session settings, which live as long as the principal.
struct Principal {
  std::string role;
  std::optional<std::string> tenant;
  std::optional<std::string> user_id;
  std::optional<std::string> label;
  bool admin = false;
  std::string database;
  bool run_as = false;
  struct SessionState {
    std::mutex mutex;
    std::map<std::string, std::string> values;
  };
  std::shared_ptr<SessionState> session = std::make_shared<SessionState>();
};

}  // namespace tarvik::core
