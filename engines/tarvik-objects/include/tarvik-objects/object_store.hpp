#pragma once

// The object store of one database: buckets, versioned objects and multipart uploads kept as
// JSON records in one page-store file, and their bytes in a folder of content-addressed blob
// files named by their SHA-256.
//
// Trees of the store file (keys and values are bytes; keys ordered bytewise):
//   "buckets"       bucket name                    -> Bucket JSON
//   "objects"       bucket "/" key                 -> ObjectInfo JSON of the current version
//   "versions"      bucket "/" key "/" version id  -> ObjectInfo JSON of a kept older version
//   "uploads"       upload id                      -> Upload JSON
//   "blobs"         SHA-256 hex (64 characters)    -> reference count, 8 bytes big-endian signed
//   "unreferenced"  SHA-256 hex                    -> "1"
//   "events"        sequence, 8 bytes big-endian   -> change event JSON, until handed on
//
// Invariant: a blob's count in "blobs" is the number of records naming it (current objects,
// kept versions, parts of open uploads). A blob whose count fell to 0 has no "blobs" entry and
// is listed in "unreferenced" until a sweep deletes its file. A count value that is not 8
// bytes long reads as 0.
//
// Blob folder: "tmp/<32 hex>" while a BlobWriter writes, then "<first two hex>/<64 hex>",
// never changed afterwards. Identical content is stored once. The 256 two-hex folders are
// made when the store opens, so that no upload waits for a new folder's name to last.
//
// A change made by an announcing caller writes its event ("bucket.created", "bucket.deleted",
// "object.put", "object.deleted") into "events" in the change's own commit; whoever hands
// events on (the event listener) reads them with pending_events and drops them once passed.
//
// Every write is one page-store write transaction that commits once or stores nothing. The
// handle is shared by every caller of the database and is safe to use from any thread.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvik-json/record.hpp"
#include "tarvik-json/value.hpp"
#include "vellistor/store.hpp"

namespace tarvik::objects {

// A failure: an S3 error name and the message shown to the client.
struct ObjectError {
  std::string code;
  std::string message;

  // The HTTP status of the name (compared exactly); unknown names are 500.
  std::uint16_t status() const;

  static ObjectError internal(std::string message) { return {"InternalError", std::move(message)}; }
  static ObjectError storage(std::string_view text) { return internal("storage: " + std::string(text)); }
  static ObjectError metadata(std::string_view text) { return internal("metadata: " + std::string(text)); }
  static ObjectError record(std::string_view text) { return internal("metadata record: " + std::string(text)); }
  static ObjectError read_only() { return {"AccessDenied", "this credential may only read"}; }
};

template <class T>
using ObjectResult = std::expected<T, ObjectError>;

std::uint16_t object_error_status(std::string_view code);

// Who asks. `own`: the database's own credential (no tenant rule; buckets may be changed).
// A caller with a tenant that is not `own` is tenant-restricted: keys under "tenants/<t>/" only,
// and only objects and uploads it owns.
struct ObjectCaller {
  std::optional<std::string> tenant;
  bool own = false;
  bool can_write = true;
  // Its changes are announced in the store's events.
  bool announce = false;

  bool restricted() const { return tenant.has_value() && !own; }
  std::string tenant_prefix() const { return "tenants/" + tenant.value_or("") + "/"; }
};

struct Bucket {
  std::string name;
  std::string created_at;
  bool is_public = false;
  static const json::JsonRecord<Bucket>& json_record();
};

struct ObjectInfo {
  std::string bucket;
  std::string key;
  std::string version;
  std::uint64_t size = 0;
  std::string etag;
  std::string sha256;
  std::string content_type;
  std::map<std::string, std::string> metadata;
  std::string last_modified;
  std::optional<std::string> owner;
  std::vector<std::string> previous;
  static const json::JsonRecord<ObjectInfo>& json_record();
};

struct UploadPart {
  std::string sha256;
  std::uint64_t size = 0;
  std::string etag;
};

struct Upload {
  std::string id;
  std::string bucket;
  std::string key;
  std::string content_type;
  std::map<std::string, std::string> metadata;
  std::optional<std::string> owner;
  std::string started_at;
  std::map<std::uint32_t, UploadPart> parts;
  static const json::JsonRecord<Upload>& json_record();
};

struct ObjectListing {
  std::vector<ObjectInfo> objects;
  std::vector<std::string> common_prefixes;
  bool truncated = false;

  // The page's last entry in key order, a key or a common prefix: the start of the next page.
  std::string last_entry() const {
    std::string key = objects.empty() ? std::string() : objects.back().key;
    std::string prefix = common_prefixes.empty() ? std::string() : common_prefixes.back();
    return std::max(key, prefix);
  }
};

struct ObjectSummary {
  std::uint64_t buckets = 0;
  std::uint64_t objects = 0;
  std::uint64_t bytes = 0;
};

// Inclusive, counted from 0.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

class ObjectStore;
namespace detail {
struct PendingBlobs;
struct RecordCommits;
struct UnsettledBlob;
}

// A completely written blob at its content address that no record may name yet. While it
// lives, sweeps leave its file alone, so a record operation can take it over safely.
struct FinishedBlob {
  std::string sha256;
  std::string etag;  // MD5 hex, or the multipart ETag of a completed upload
  std::uint64_t size = 0;
  std::shared_ptr<void> hold;  // the sweep's pending mark; released when the record's write ends
  // Set while the file still has to be flushed and moved to its content address (a sealed
  // blob): the record operation does it alongside its commit, and names the blob only once it
  // lasts. Dropped unsettled, the file is deleted.
  std::shared_ptr<detail::UnsettledBlob> unsettled;
};

// A change event waiting in the store to be handed on.
struct StoredEvent {
  std::uint64_t sequence = 0;
  std::string key;    // bucket "/" key; a bucket's event has the bucket and "/" only
  std::string value;  // the event's JSON text
};

// One blob being written; used from one thread at a time. Dropped unfinished, it deletes its
// temporary file.
class BlobWriter {
 public:
  static ObjectResult<BlobWriter> create(const ObjectStore& store);
  BlobWriter(BlobWriter&&) noexcept;
  BlobWriter& operator=(BlobWriter&&) noexcept;
  ~BlobWriter();

  ObjectResult<void> write(std::string_view bytes);
  // Flushes to the device and moves the file to its content address (or drops it when that
  // content is already stored).
  ObjectResult<FinishedBlob> finish() &&;
  // The digests only: the flush and the move are left to the record operation that takes the
  // blob, which overlaps them with its commit.
  ObjectResult<FinishedBlob> seal() &&;
  std::uint64_t size() const;

 private:
  struct State;
  explicit BlobWriter(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// An open blob file positioned at the first byte to send.
struct BlobFile {
  int fd = -1;
  std::uint64_t length = 0;
  BlobFile() = default;
  BlobFile(int f, std::uint64_t n) : fd(f), length(n) {}
  BlobFile(BlobFile&& o) noexcept : fd(std::exchange(o.fd, -1)), length(o.length) {}
  BlobFile& operator=(BlobFile&& o) noexcept;
  ~BlobFile();
  int release() { return std::exchange(fd, -1); }
};

inline constexpr std::uint32_t kMaxPartNumber = 10000;
inline constexpr std::uint64_t kMinPartSize = 5 * 1024 * 1024;

class ObjectStore {
 public:
  // Opens or creates the store file; creates the blob folder's "tmp", empties it (files there
  // belong to writers of an earlier process), and lists blob files that no record names for
  // the sweep. `keep_versions` 0 counts as 1.
  static ObjectResult<std::shared_ptr<ObjectStore>> open(const std::filesystem::path& store_path,
                                                         const std::filesystem::path& blob_dir,
                                                         std::uint64_t keep_versions);
  ~ObjectStore();

  const std::filesystem::path& blob_dir() const { return blob_dir_; }
  std::uint64_t keep_versions() const { return keep_versions_; }
  vellistor::Store& store() { return store_; }

  ObjectResult<ObjectSummary> summary() const;

  // Buckets.
  ObjectResult<Bucket> create_bucket(const ObjectCaller& caller, const std::string& name, bool is_public);
  ObjectResult<void> delete_bucket(const ObjectCaller& caller, const std::string& name);
  ObjectResult<Bucket> set_bucket_public(const ObjectCaller& caller, const std::string& name, bool is_public);
  ObjectResult<Bucket> bucket(const std::string& name) const;
  ObjectResult<std::vector<Bucket>> list_buckets() const;

  // Objects. The puts take the blob over: when they fail, its file is handed to the sweep.
  ObjectResult<ObjectInfo> put_object(const ObjectCaller& caller, const std::string& bucket, const std::string& key,
                                      FinishedBlob blob, const std::string& content_type,
                                      const std::map<std::string, std::string>& metadata);
  ObjectResult<ObjectInfo> get_object(const ObjectCaller& caller, const std::string& bucket, const std::string& key,
                                      const std::optional<std::string>& version) const;
  ObjectResult<bool> delete_object(const ObjectCaller& caller, const std::string& bucket, const std::string& key);
  ObjectResult<std::pair<ObjectInfo, std::string>> read_object(const ObjectCaller& caller, const std::string& bucket,
                                                               const std::string& key) const;
  ObjectResult<ObjectListing> list_objects(const ObjectCaller& caller, const std::string& bucket,
                                           const std::string& prefix, const std::optional<std::string>& delimiter,
                                           const std::string& start_after, std::uint64_t max_keys) const;

  // Multipart uploads.
  ObjectResult<Upload> create_upload(const ObjectCaller& caller, const std::string& bucket, const std::string& key,
                                     const std::string& content_type, const std::map<std::string, std::string>& metadata);
  ObjectResult<std::string> upload_part(const ObjectCaller& caller, const std::string& id, std::uint32_t number,
                                        FinishedBlob blob);
  ObjectResult<Upload> get_upload(const ObjectCaller& caller, const std::string& id) const;
  ObjectResult<std::vector<Upload>> list_uploads(const ObjectCaller& caller, const std::string& bucket) const;
  ObjectResult<ObjectInfo> complete_upload(const ObjectCaller& caller, const std::string& id,
                                           const std::vector<std::pair<std::uint32_t, std::string>>& parts);
  ObjectResult<void> abort_upload(const ObjectCaller& caller, const std::string& id);

  // Blobs.
  ObjectResult<BlobFile> read_blob(const ObjectInfo& object, const std::optional<ByteRange>& range) const;
  // A new blob holding the object's bytes, or the range of them (which must lie inside the
  // object), copied file to file a chunk at a time.
  ObjectResult<FinishedBlob> copy_blob(const ObjectInfo& object, const std::optional<ByteRange>& range) const;
  static ObjectResult<void> release_blob(vellistor::WriteTxn& txn, const std::string& sha256, std::int64_t change);
  ObjectResult<void> sweep_unreferenced();

  // A finished blob that will not be recorded (its upload was refused): handed to the sweep.
  void discard_blob(FinishedBlob blob) { abandon_blob(blob); }

  // Change events, oldest first, at most `limit`.
  ObjectResult<std::vector<StoredEvent>> pending_events(std::size_t limit) const;
  // Forgets the events up to and including `sequence`, in a commit shared with record writes.
  ObjectResult<void> drop_events(std::uint64_t sequence);
  // Called after every commit that wrote an event (on the committing thread; it must not
  // block), and once when set while events wait from an earlier run.
  void set_event_listener(std::function<void()> listener);

  // For tests: called by a sweep after it listed what it will look at, before its write.
  void set_sweep_hook(std::function<void()> hook);

 private:
  friend class BlobWriter;
  ObjectStore(std::filesystem::path blob_dir, vellistor::Store store, std::uint64_t keep);
  ObjectResult<void> start_up();
  // A blob that its record operation refused: listed for the sweep unless something names it.
  void abandon_blob(FinishedBlob& blob);
  // After a committed operation: a failed sweep is reported to the sink and leaves its
  // listings for the next one; the operation stands.
  void sweep_after_commit();
  ObjectResult<Upload> read_upload_in(vellistor::WriteTxn& txn, const ObjectCaller& caller, const std::string& id);
  // Runs `write` (which must not commit) in a write transaction shared with the writes of
  // other callers, each in a savepoint of its own, so that a failing write is undone alone;
  // returns its error, or success once the commit that holds it is durable.
  // A sealed blob given as `settle` is flushed and moved by the calling thread while the write
  // waits in line or runs; the commit waits for it, and a failure there fails the write alone.
  ObjectResult<void> write_records(const std::function<ObjectResult<void>(vellistor::WriteTxn&)>& write,
                                   FinishedBlob* settle = nullptr);
  // Writes the caller's event into `txn` when it announces; `announced` is set then.
  ObjectResult<void> write_event(vellistor::WriteTxn& txn, const ObjectCaller& caller, const json::JsonObject& event,
                                 bool& announced);
  ObjectResult<void> write_bucket_event(vellistor::WriteTxn& txn, const ObjectCaller& caller, const std::string& name,
                                        const char* what, bool& announced);
  void tell_listener();

  std::filesystem::path blob_dir_;
  vellistor::Store store_;
  std::uint64_t keep_versions_;
  std::shared_ptr<detail::PendingBlobs> pending_;
  std::unique_ptr<detail::RecordCommits> commits_;
  std::function<void()> sweep_hook_;
  std::mutex listener_mu_;
  std::function<void()> listener_;
  // The next event's sequence; only the writer touches it.
  std::uint64_t next_event_ = 1;
};

// The key rule, then the write right, then a restricted caller's key prefix.
ObjectResult<void> check_object_key(const ObjectCaller& caller, std::string_view key, bool write);
ObjectResult<void> check_bucket_name(std::string_view name);

std::filesystem::path blob_path(const std::filesystem::path& blob_dir, std::string_view sha256);
// UTC now as YYYY-MM-DDTHH:MM:SS.mmmZ, the milliseconds cut off, not rounded.
std::string now_time_text();
std::string time_text_of_ms(std::int64_t ms_since_epoch);
// The Part elements of a ListParts answer, in ascending part number.
std::string parts_xml(const std::map<std::uint32_t, UploadPart>& parts);

// Where a sweep failure after a committed operation is reported (the server logs it); by
// default it is dropped. The operation still succeeds.
void set_sweep_failure_sink(std::function<void(const ObjectError&)> sink);

}  // namespace tarvik::objects
