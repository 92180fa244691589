/*
 * Describes how each migration request body maps from JSON members to struct fields. Each record
 * is a function-local static, built once on first use even with concurrent requests, and returned
 * by reference. A field marked `fill_default` may be left out; `source` has no such mark and is
 * required.
 */
#include "migrate/migration_bodies.hpp"

namespace tarvik::server {

using json::Absent;
using json::field;

const json::JsonRecord<StartMigrationIn>& StartMigrationIn::json_record() {
  static const json::JsonRecord<StartMigrationIn> r(
      "struct Start", {
                          field("source", &StartMigrationIn::source),
                          field("follow", &StartMigrationIn::follow).when_absent(Absent::fill_default),
                          field("prefix", &StartMigrationIn::prefix).when_absent(Absent::fill_default),
                          field("tables", &StartMigrationIn::tables).when_absent(Absent::fill_default),
                      });
  return r;
}

const json::JsonRecord<InspectSourceIn>& InspectSourceIn::json_record() {
  static const json::JsonRecord<InspectSourceIn> r("struct Inspect", {field("source", &InspectSourceIn::source)});
  return r;
}

// Both members may be left out, so an empty object is a valid cutover request.
const json::JsonRecord<CutoverIn>& CutoverIn::json_record() {
  static const json::JsonRecord<CutoverIn> r(
      "struct Cutover", {field("fence", &CutoverIn::fence).when_absent(Absent::fill_default),
                         field("force", &CutoverIn::force).when_absent(Absent::fill_default)});
  return r;
}

}  // namespace tarvik::server
