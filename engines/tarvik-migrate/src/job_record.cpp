/*
 * Binds the members of the job and its nested records to their JSON names, for both writing and
 * reading. encode_json and decode_json work from these tables, so a member without an entry here
 * is neither saved nor restored. The order of entries is the order in the job file, while the
 * reply form sorts by name and ignores it. The names are the stored format: renaming one changes
 * what parse_job_file looks for in files already written.
 */
#include "tarvik-migrate/job.hpp"

namespace tarvik::inline migrate {

const JsonRecord<TableProgress>& TableProgress::json_record() {
  // Built on the first call and kept until the process ends, so the returned reference stays
  // valid; the language makes this first construction safe when several threads arrive at once.
  // The other tables here work the same way.
  static const JsonRecord<TableProgress> r("struct TableProgress", {
                                                                       field("name", &TableProgress::name),
                                                                       field("target", &TableProgress::target),
                                                                       field("rowsEstimated", &TableProgress::rowsEstimated),
                                                                       field("rowsCopied", &TableProgress::rowsCopied),
                                                                       field("lastKey", &TableProgress::lastKey),
                                                                       field("done", &TableProgress::done),
                                                                       field("error", &TableProgress::error),
                                                                   });
  return r;
}

const JsonRecord<TableCheck>& TableCheck::json_record() {
  // The counts of both sides are stored next to the mismatches, so a reader of the job can tell a
  // difference in row numbers from rows that differ in content.
  static const JsonRecord<TableCheck> r("struct TableCheck", {
                                                                 field("name", &TableCheck::name),
                                                                 field("sourceRows", &TableCheck::sourceRows),
                                                                 field("targetRows", &TableCheck::targetRows),
                                                                 field("compared", &TableCheck::compared),
                                                                 field("mismatched", &TableCheck::mismatched),
                                                                 field("examples", &TableCheck::examples),
                                                             });
  return r;
}

const JsonRecord<Verification>& Verification::json_record() {
  // The order here shows in the file only: it lists at, ok, tables, ms, while the reply gives at,
  // ms, ok, tables.
  static const JsonRecord<Verification> r("struct Verification", {
                                                                     field("at", &Verification::at),
                                                                     field("ok", &Verification::ok),
                                                                     field("tables", &Verification::tables),
                                                                     field("ms", &Verification::ms),
                                                                 });
  return r;
}

const JsonRecord<Cutover>& Cutover::json_record() {
  // A cut-over stored without "fenced" still loads, the member then taking its default; dropping
  // that rule would make such a job file depend on how the reader treats an absent member.
  // Rollback lifts the fence only when the cut-over had set one, so this value has to survive a
  // restart.
  static const JsonRecord<Cutover> r("struct Cutover", {
                                                           field("at", &Cutover::at),
                                                           field("position", &Cutover::position),
                                                           field("feedSeq", &Cutover::feedSeq),
                                                           field("fenced", &Cutover::fenced).when_absent(Absent::fill_default),
                                                           field("fence", &Cutover::fence),
                                                       });
  return r;
}

const JsonRecord<Job>& Job::json_record() {
  // "source" holds the URL with its passwords masked by Job::create, so a job read back from its
  // file needs the real URL from its caller before it can reach the source again. "position" is
  // the source's own text for where following stands, and must come back unchanged, since
  // resume_capture and read_changes take it as it is. "sourceSettings" may be absent, as "fenced"
  // may in a cut-over, and is then filled with its default. A new member that older job files lack
  // needs the same rule if it is to load in the same way.
  static const JsonRecord<Job> r("struct Job", {
                                                   field("id", &Job::id),
                                                   field("database", &Job::database),
                                                   field("source", &Job::source),
                                                   field("kind", &Job::kind),
                                                   field("follow", &Job::follow),
                                                   field("prefix", &Job::prefix),
                                                   field("only", &Job::only),
                                                   field("phase", &Job::phase),
                                                   field("createdAt", &Job::createdAt),
                                                   field("updatedAt", &Job::updatedAt),
                                                   field("schema", &Job::schema),
                                                   field("tables", &Job::tables),
                                                   field("issues", &Job::issues),
                                                   field("position", &Job::position),
                                                   field("changesApplied", &Job::changesApplied),
                                                   field("lastChangeAt", &Job::lastChangeAt),
                                                   field("verification", &Job::verification),
                                                   field("cutover", &Job::cutover),
                                                   field("error", &Job::error),
                                                   field("log", &Job::log),
                                                   field("sourceSettings", &Job::sourceSettings)
                                                       .when_absent(Absent::fill_default),
                                               });
  return r;
}

}  // namespace tarvik::migrate
