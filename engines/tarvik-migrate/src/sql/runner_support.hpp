#pragma once

// What the SQL runner and its rollback share.

#include <initializer_list>
#include <string>
#include <string_view>

#include "tarvik-storage/principal.hpp"

namespace tarvik::inline migrate {

// The identity the job's statements run under in its database: an administrator, since the
// job creates tables; named so in the audit log.
inline Principal migration_principal(const std::string& database) {
  Principal p;
  p.role = "admin";
  p.admin = true;
  p.label = "system:migration";
  p.database = database;
  return p;
}

// The pattern with each "{}" replaced by the next argument, in order.
inline std::string fill(std::string_view pattern, std::initializer_list<std::string> args) {
  std::string out;
  auto arg = args.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && arg != args.end()) {
      out += *arg++;
      ++i;
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}

}  // namespace tarvik::migrate
