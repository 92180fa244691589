#pragma once

// What the object store's sources share: tree names, record reading and writing with the
// store's error texts, digests and the random source.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "tarvik-objects/object_store.hpp"

namespace tarvik::objects::detail {

inline constexpr std::string_view kBuckets = "buckets";
inline constexpr std::string_view kObjects = "objects";
inline constexpr std::string_view kVersions = "versions";
inline constexpr std::string_view kUploads = "uploads";
inline constexpr std::string_view kBlobs = "blobs";
inline constexpr std::string_view kUnreferenced = "unreferenced";

// Finished blobs that no record names yet, by digest, counted (two writers of one content).
struct PendingBlobs {
  std::mutex mu;
  std::multiset<std::string> digests;
};

inline constexpr std::string_view kEvents = "events";

// A sealed blob's file, still in "tmp" and open, until it is settled or dropped.
struct UnsettledBlob {
  std::filesystem::path tmp;
  std::filesystem::path final_path;
  int fd = -1;
  UnsettledBlob() = default;
  UnsettledBlob(const UnsettledBlob&) = delete;
  UnsettledBlob& operator=(const UnsettledBlob&) = delete;
  ~UnsettledBlob();
};

// Flushes a sealed blob's file, moves it to its content address (or drops it when that
// content is there already) and flushes the folder's entry: once this returns the blob lasts.
// Does nothing for a blob that is settled.
ObjectResult<void> settle_blob(FinishedBlob& blob);
ObjectResult<void> sync_directory(const std::filesystem::path& dir);

// Record writes waiting for a commit (see ObjectStore::write_records). One caller at a time
// commits: it takes every write queued so far, its own among them, and answers them all. A
// job whose small blob is still settling is written with the others, but its batch commits
// only once that blob lasts (`settled`), or is written again without it when the blob failed;
// one with a large blob still settling waits for a later batch.
struct RecordJob {
  const std::function<ObjectResult<void>(vellistor::WriteTxn&)>* write = nullptr;
  bool settled = true;
  std::uint64_t settling_bytes = 0;  // the size of the blob while it settles
  std::optional<ObjectError> settle_error;
  std::optional<ObjectResult<void>> result;
};
struct RecordCommits {
  std::mutex mu;
  std::condition_variable answered;
  bool committing = false;
  std::deque<RecordJob*> queued;
};

template <class T>
ObjectResult<T> decode(std::string_view bytes) {
  auto v = json::decode_json<T>(bytes);
  if (!v) return std::unexpected(ObjectError::record(v.error().to_string()));
  return std::move(*v);
}

template <class T>
ObjectResult<T> store_try(vellistor::Result<T> r) {
  if (!r) return std::unexpected(ObjectError::metadata(r.error().message));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

// The writer slot, waited for without a deadline.
ObjectResult<vellistor::WriteTxn> begin_write(vellistor::Store& store);

inline std::string object_key(std::string_view bucket, std::string_view key) {
  return std::string(bucket) + "/" + std::string(key);
}
inline std::string version_key(std::string_view bucket, std::string_view key, std::string_view version) {
  return object_key(bucket, key) + "/" + std::string(version);
}

// 16 random bytes as 32 lower-case hex digits.
ObjectResult<std::string> random_id();
std::string hex(const unsigned char* bytes, std::size_t n);

// The owner rule on a stored record.
ObjectResult<void> check_owner(const ObjectCaller& caller, const std::optional<std::string>& owner,
                               std::string_view what);

void report_sweep_failure(const ObjectError& e);
ObjectResult<std::uint64_t> next_event_sequence(vellistor::Store& store);
ObjectError no_such_bucket_error(std::string_view name);

}  // namespace tarvik::objects::detail
