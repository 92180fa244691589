#pragma once

// The request bodies of the migration endpoints, read with the system's record reader: a
// member given twice, a member of another kind or null, and a missing "source" are refused.

#include <string>
#include <vector>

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
  bool force = false;  // cut over even when the verification finds differences
  static const json::JsonRecord<CutoverIn>& json_record();
};

}  // namespace tarvik::server
