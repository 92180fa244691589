#pragma once

// The runner of an S3-source job: inspect the source's buckets, copy their objects (with
// their histories where a bucket keeps versions) into the database's object store, follow by
// listing again, verify and cut over (never fenced: S3 cannot refuse writes), and roll back
// by making the source buckets equal to the local ones.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "tarvik-migrate/job.hpp"
#include "tarvik-migrate/source_model.hpp"

namespace tarvik::objects {
class ObjectStore;
}

namespace tarvik::inline migrate {

// Runs the job to its end on the calling thread: sets `running` while it runs, answers
// `cancel` and `cutover` (a fenced request is refused and logged), records every outcome in
// the job and saves it.
void run_s3_migration(SharedJob& job, objects::ObjectStore& target, const std::string& source_url,
                      const SaveFn& save);

// Writes back every local object the source lacks or holds in another form, deletes at the
// source what the local buckets no longer have, and sets phase rolledBack. Gives the number
// of objects written or removed, or the error (the job then stays cut over).
std::expected<std::uint64_t, std::string> rollback_s3_migration(SharedJob& job, objects::ObjectStore& target,
                                                                const std::string& source_url, const SaveFn& save);

// What an S3 URL's source holds, one table per bucket, with the issues of the move.
std::expected<SourceSchema, std::string> inspect_s3_source(const std::string& source_url);

// Why an S3 URL cannot be used (no network activity); none when it parses.
std::optional<std::string> s3_url_error(const std::string& source_url);

}  // namespace tarvik::migrate
