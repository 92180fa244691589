#pragma once

// The steps of an S3 job between the client and the runner: inspection, the bucket copies,
// the sync pass and the verification. Every object-store call acts as the database's own
// credential.

#include <cstdint>
#include <string>
#include <vector>

#include "s3/s3_client.hpp"
#include "tarvik-migrate/job.hpp"
#include "tarvik-objects/object_store.hpp"

namespace tarvik::inline migrate {

inline constexpr int kS3FollowSeconds = 30;

inline objects::ObjectCaller own_caller() { return objects::ObjectCaller{std::nullopt, true, true}; }

struct BucketPair {
  std::string name;    // source bucket
  std::string target;  // local bucket
};
std::vector<BucketPair> bucket_pairs(const std::vector<TableProgress>& tables);

// What the source holds (one table per bucket) and what is not carried over. Fails only when
// the bucket list cannot be read.
S3Result<SourceSchema> inspect_s3(S3Client& client);

enum class CopyEnd : std::uint8_t { Finished, Cancelled };

// One object (or one version of it) into the local bucket, its size and ETag checked. When
// `stale` is given it tells, on a failure, whether the source no longer holds what the listing
// named: the read found no object, or bytes of another size or digest.
S3Result<void> copy_s3_object(S3Client& client, objects::ObjectStore& store, const std::string& bucket,
                              const std::string& target, const ObjectEntry& entry,
                              const std::optional<std::string>& version, bool* stale = nullptr);
// A listed object copied as the bucket copy and the sync pass take it: an object written again
// or removed at the source since its listing is passed over (false), as the application may
// change the bucket while it is listed; the next pass lists it anew and the verification
// compares whatever is left.
S3Result<bool> copy_listed_object(S3Client& client, objects::ObjectStore& store, const std::string& bucket,
                                  const std::string& target, const ObjectEntry& entry);
void sort_versions_latest_first(std::vector<VersionEntry>& versions);
// The local object re-created from the source's versions (latest first): the newest ones the
// store keeps, oldest of them first; none when the latest is a delete marker.
S3Result<void> replace_object_history(S3Client& client, objects::ObjectStore& store, const std::string& bucket,
                                      const std::string& target, const std::string& key,
                                      const std::vector<VersionEntry>& versions);

// Adds `count` to the bucket's rowsCopied, records `key` as its resume point and `done`, saves.
void record_progress(SharedJob& job, const SaveFn& save, const std::string& bucket, const std::string& key,
                     std::uint64_t count, bool done);

S3Result<CopyEnd> copy_bucket(SharedJob& job, const SaveFn& save, S3Client& client, objects::ObjectStore& store,
                              const TableProgress& table, const std::string& marker);
S3Result<CopyEnd> copy_versioned_bucket(SharedJob& job, const SaveFn& save, S3Client& client,
                                        objects::ObjectStore& store, const TableProgress& table,
                                        const std::string& marker);

struct SyncCounts {
  std::uint64_t written = 0;
  std::uint64_t removed = 0;
};
inline constexpr std::string_view kSyncCancelled = "cancelled";
// Makes every local bucket equal to its source bucket; the error "cancelled" when the job's
// cancel flag was seen.
S3Result<SyncCounts> sync_s3_buckets(const std::vector<BucketPair>& pairs, S3Client& client,
                                     objects::ObjectStore& store, SharedJob& job);

S3Result<Verification> verify_s3(const std::vector<BucketPair>& pairs, S3Client& client, objects::ObjectStore& store);

}  // namespace tarvik::migrate
