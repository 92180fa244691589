// One object of a bucket: put (a new current version), get (current or kept), delete (every
// version at once; there are no delete markers) and the whole read that a copy uses.

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "internal.hpp"

namespace tarvik::objects {

using namespace detail;

namespace {

// The write of a put, after the key and the bucket were checked; committed by the caller.
ObjectResult<ObjectInfo> put_in(vellistor::WriteTxn& txn, const ObjectCaller& caller, const std::string& bucket,
                                const std::string& key, const FinishedBlob& blob, const std::string& content_type,
                                const std::map<std::string, std::string>& metadata, const std::string& version,
                                std::uint64_t keep) {
  // Read inside the write: a bucket deleted since the check keeps no new object.
  if (!TARVIK_TRY(store_try(txn.get(kBuckets, bucket)))) return std::unexpected(no_such_bucket_error(bucket));
  const std::string okey = object_key(bucket, key);
  // The first list becomes the new record's version ids, newest first; the second collects the
  // digests of versions that fall out of the kept range.
  std::vector<std::string> previous, release;
  if (auto stored = TARVIK_TRY(store_try(txn.get(kObjects, okey)))) {
    ObjectInfo old = TARVIK_TRY(decode<ObjectInfo>(*stored));
    TARVIK_TRY(check_owner(caller, old.owner, "object"));
    previous.push_back(old.version);
    previous.insert(previous.end(), old.previous.begin(), old.previous.end());
    // Only the current record carries the list of earlier versions, so a version moved to
    // kVersions is stored without one.
    old.previous.clear();
    // Stored before the trimming below, so that the loop can read its digest back like that of any
    // other version. When only one version is kept, this record is erased again in the same
    // transaction.
    TARVIK_TRY(store_try(txn.insert(kVersions, version_key(bucket, key, old.version), json::encode_json(old))));
    // The current version counts towards keep, which leaves room for keep - 1 earlier ones. With
    // keep 3 and a list of v3, v2, v1, the oldest, v1, is dropped from the back. The constructor
    // raises a keep of 0 to 1, because the unsigned subtraction would otherwise wrap and keep
    // everything.
    while (previous.size() > keep - 1) {
      const std::string vkey = version_key(bucket, key, previous.back());
      // A listed version without a record has no digest to release, but its id still leaves the
      // list.
      if (auto kept = TARVIK_TRY(store_try(txn.get(kVersions, vkey))))
        release.push_back(TARVIK_TRY(decode<ObjectInfo>(*kept)).sha256);
      TARVIK_TRY(store_try(txn.erase(kVersions, vkey)));
      previous.pop_back();
    }
  }
  ObjectInfo info;
  info.bucket = bucket;
  info.key = key;
  info.version = version;
  info.size = blob.size;
  info.etag = blob.etag;
  info.sha256 = blob.sha256;
  info.content_type = content_type;
  info.metadata = metadata;
  info.last_modified = now_time_text();
  if (caller.restricted()) info.owner = caller.tenant;
  info.previous = std::move(previous);
  TARVIK_TRY(store_try(txn.insert(kObjects, okey, json::encode_json(info))));
  // The new reference is counted before the old ones are released. If the new content equals that
  // of a dropped version, its count goes from 1 to 2 and back to 1 and never passes through zero.
  TARVIK_TRY(ObjectStore::release_blob(txn, blob.sha256, +1));
  for (const auto& sha : release) TARVIK_TRY(ObjectStore::release_blob(txn, sha, -1));
  return info;
}

}  // namespace

// Takes over the blob: on success its hold is dropped after the commit, on failure it is
// abandoned. The lambda brings every early return to that one decision.
ObjectResult<ObjectInfo> ObjectStore::put_object(const ObjectCaller& caller, const std::string& bucket_name,
                                                 const std::string& key, FinishedBlob blob,
                                                 const std::string& content_type,
                                                 const std::map<std::string, std::string>& metadata) {
  bool announced = false;
  auto stored = [&]() -> ObjectResult<ObjectInfo> {
    TARVIK_TRY(check_object_key(caller, key, true));
    TARVIK_TRY(bucket(bucket_name));
    // Chosen outside the write, so a write that is run a second time stores the same version id.
    const std::string version = TARVIK_TRY(random_id());
    ObjectInfo info;
    TARVIK_TRY(write_records(
        [&](vellistor::WriteTxn& txn) -> ObjectResult<void> {
          // Assigned as a whole on each run, so the returned info is that of the last run and not
          // of a batch that was written again.
          info = TARVIK_TRY(put_in(txn, caller, bucket_name, key, blob, content_type, metadata, version, keep_versions_));
          json::JsonObject event;
          event.set("bucket", info.bucket);
          event.set("etag", info.etag);
          event.set("event", "object.put");
          event.set("key", info.key);
          event.set("size", info.size);
          event.set("version", info.version);
          // The event is written in the object's own transaction, so neither is committed without
          // the other.
          return write_event(txn, caller, event, announced);
        },
        &blob));
    return info;
  }();
  if (!stored) {
    abandon_blob(blob);
    return stored;
  }
  blob.hold.reset();
  // Comes after the commit, so a listener that looks at once can find the event.
  if (announced) tell_listener();
  sweep_after_commit();
  return stored;
}

// Looks at the current record first and then among the kept versions, both in one snapshot. A put
// that moves the current version to the kept ones in between cannot make it seem to vanish.
ObjectResult<ObjectInfo> ObjectStore::get_object(const ObjectCaller& caller, const std::string& bucket_name,
                                                 const std::string& key,
                                                 const std::optional<std::string>& version) const {
  TARVIK_TRY(check_object_key(caller, key, false));
  auto snap = store_.begin_read();
  const std::string okey = object_key(bucket_name, key);
  std::optional<ObjectInfo> found;
  if (auto stored = TARVIK_TRY(store_try(snap.get(kObjects, okey)))) {
    ObjectInfo current = TARVIK_TRY(decode<ObjectInfo>(*stored));
    // A version id that is not the current one leaves found empty, and the kept versions are tried
    // next.
    if (!version || current.version == *version) found = std::move(current);
  }
  if (!found && version) {
    // Key "a" with version "b/v1" forms the same tree key as key "a/b" with version "v1", so a hit
    // alone does not prove that the record belongs to this key.
    auto kept = TARVIK_TRY(store_try(snap.get(kVersions, version_key(bucket_name, key, *version))));
    if (!kept) return std::unexpected(ObjectError{"NoSuchVersion", "that version does not exist"});
    found = TARVIK_TRY(decode<ObjectInfo>(*kept));
    // The version tree is keyed bucket/key/version, so an id holding "/" can name a version of
    // a longer key; only the key asked for is this key's.
    if (found->bucket != bucket_name || found->key != key)
      return std::unexpected(ObjectError{"NoSuchVersion", "that version does not exist"});
  }
  if (!found) {
    // The bucket is looked up only after a miss, to tell a missing bucket from a missing key; a
    // successful read does not pay for it.
    if (!TARVIK_TRY(store_try(snap.get(kBuckets, bucket_name)))) return std::unexpected(no_such_bucket_error(bucket_name));
    return std::unexpected(ObjectError{"NoSuchKey", "the object does not exist"});
  }
  // The owner is taken from the version that was found, which need not be the current one's.
  TARVIK_TRY(check_owner(caller, found->owner, "object"));
  return std::move(*found);
}

// Answers false, not an error, when the key holds no object. Otherwise the current record, its
// kept versions and the event go through one transaction.
ObjectResult<bool> ObjectStore::delete_object(const ObjectCaller& caller, const std::string& bucket_name,
                                              const std::string& key) {
  TARVIK_TRY(check_object_key(caller, key, true));
  TARVIK_TRY(bucket(bucket_name));
  bool deleted = false;
  bool announced = false;
  TARVIK_TRY(write_records([&](vellistor::WriteTxn& txn) -> ObjectResult<void> {
    const std::string okey = object_key(bucket_name, key);
    auto stored = TARVIK_TRY(store_try(txn.get(kObjects, okey)));
    // Nothing has been written and deleted stays false, so no event is told and no sweep is asked
    // for.
    if (!stored) return {};
    ObjectInfo info = TARVIK_TRY(decode<ObjectInfo>(*stored));
    TARVIK_TRY(check_owner(caller, info.owner, "object"));
    TARVIK_TRY(store_try(txn.erase(kObjects, okey)));
    TARVIK_TRY(release_blob(txn, info.sha256, -1));
    // The ids come from the current record, the one place that lists them. Each version gives back
    // its own reference, so content shared by two versions is released twice, matching the two
    // puts that counted it.
    for (const auto& v : info.previous) {
      const std::string vkey = version_key(bucket_name, key, v);
      if (auto kept = TARVIK_TRY(store_try(txn.get(kVersions, vkey))))
        TARVIK_TRY(release_blob(txn, TARVIK_TRY(decode<ObjectInfo>(*kept)).sha256, -1));
      TARVIK_TRY(store_try(txn.erase(kVersions, vkey)));
    }
    json::JsonObject event;
    event.set("bucket", bucket_name);
    event.set("event", "object.deleted");
    event.set("key", key);
    TARVIK_TRY(write_event(txn, caller, event, announced));
    deleted = true;
    return {};
  }));
  if (!deleted) return false;
  if (announced) tell_listener();
  sweep_after_commit();
  return true;
}

// Holds the whole object in memory, and always reads the current version.
ObjectResult<std::pair<ObjectInfo, std::string>> ObjectStore::read_object(const ObjectCaller& caller,
                                                                          const std::string& bucket_name,
                                                                          const std::string& key) const {
  ObjectInfo info = TARVIK_TRY(get_object(caller, bucket_name, key, std::nullopt));
  BlobFile file = TARVIK_TRY(read_blob(info, std::nullopt));
  std::string bytes;
  bytes.resize(info.size);
  std::size_t done = 0;
  // One read may return less than was asked for: if 4 of 10 bytes arrive, the next call asks for 6
  // at offset 4.
  while (done < bytes.size()) {
    ssize_t n = ::read(file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ObjectError::storage(std::strerror(errno)));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // If the file ends early, this cuts off the zero filler left by the first resize, so only bytes
  // that were read are returned.
  bytes.resize(done);
  return std::pair{std::move(info), std::move(bytes)};
}

}  // namespace tarvik::objects
