// Opening the object store, its summary, error statuses, names and the shared helpers.

#include <chrono>
#include <ctime>
#include <system_error>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "internal.hpp"
#include "tarvik-text/zero_byte.hpp"
#include "vellistor/folder_sync.hpp"

namespace tarvik::objects {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// Opens the object store, brings its blob folders and its records into agreement, and holds the
// checks and text helpers that the other operations call. Opening makes the folders, opens or
// creates the records and finishes start_up before a caller gets the store. Folder failures are
// reported as storage errors and record failures as metadata errors. The sink for sweep failures
// is one per process, shared by all stores, and this mutex guards both setting and calling it.
std::mutex sink_mu;
std::function<void(const ObjectError&)> sweep_sink;

// A SHA-256 digest is 32 bytes, so 64 digits. Only lowercase passes, which is what hex writes; a
// file with any other name is not taken for a blob.
bool is_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

// A code that is not in the table answers 500, so a new code for a caller's mistake needs a row
// here or it reads as a server failure.
std::uint16_t object_error_status(std::string_view code) {
  struct Row {
    std::string_view name;
    std::uint16_t status;
  };
  static constexpr Row rows[] = {
      {"NoSuchBucket", 404},     {"NoSuchKey", 404},          {"NoSuchVersion", 404},
      {"NoSuchUpload", 404},     {"AccessDenied", 403},       {"KeyTooLong", 400},
      {"InvalidBucketName", 400}, {"InvalidArgument", 400},   {"InvalidPart", 400},
      {"InvalidPartOrder", 400}, {"EntityTooLarge", 400},     {"EntityTooSmall", 400},
      {"BucketNotEmpty", 409},   {"BucketAlreadyExists", 409}, {"PreconditionFailed", 412},
  };
  for (const Row& r : rows)
    if (r.name == code) return r.status;
  return 500;
}

std::uint16_t ObjectError::status() const { return object_error_status(code); }

namespace detail {

// The result has two layers: the outer one fails when the store does, the inner one is empty when
// no writer slot was given. Both become metadata errors, so callers handle a single kind.
ObjectResult<vellistor::WriteTxn> begin_write(vellistor::Store& store) {
  auto w = store.begin_write_until(std::nullopt);
  if (!w) return std::unexpected(ObjectError::metadata(w.error().message));
  if (!*w) return std::unexpected(ObjectError::metadata("the writer slot is taken"));
  return std::move(**w);
}

// The high four bits come first: byte 74 gives 74 >> 4 = 4 and 74 & 15 = 10, written as "4a".
std::string hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

// Sixteen random bytes become 32 hex digits. Such an id never holds a "/", so it cannot blur the
// separators of a tree key.
ObjectResult<std::string> random_id() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return std::unexpected(ObjectError::internal("the random source failed"));
  return hex(b, sizeof b);
}

// An unrestricted caller passes every time. A restricted one needs an owner that is present and
// equal to its tenant, so a record without an owner is refused to it.
ObjectResult<void> check_owner(const ObjectCaller& caller, const std::optional<std::string>& owner,
                               std::string_view what) {
  if (!caller.restricted() || (owner && *owner == *caller.tenant)) return {};
  return std::unexpected(ObjectError{"AccessDenied", fmt::format("this {} belongs to another tenant", what)});
}

// The sink runs while the lock is held, so it must not set a new sink or report another failure
// itself: the mutex is not recursive. Without a sink the error is dropped.
void report_sweep_failure(const ObjectError& e) {
  std::lock_guard lock(sink_mu);
  if (sweep_sink) sweep_sink(e);
}

}  // namespace detail

void set_sweep_failure_sink(std::function<void(const ObjectError&)> sink) {
  std::lock_guard lock(sink_mu);
  sweep_sink = std::move(sink);
}

// A time before 1970 is shown as the start of 1970. The value 1500 gives 1970-01-01T00:00:01.500Z;
// tm counts years from 1900 and months from 0, hence the two additions.
std::string time_text_of_ms(std::int64_t ms) {
  if (ms < 0) ms = 0;
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

// This is the wall clock, which can be set back, so these texts do not prove the order of
// versions; the list in the object's record does.
std::string now_time_text() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return time_text_of_ms(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// Parts come out in ascending number. No enclosing element is written, and an upload without parts
// gives an empty text.
std::string parts_xml(const std::map<std::uint32_t, UploadPart>& parts) {
  std::string out;
  for (const auto& [n, p] : parts)
    out += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>\"{}\"</ETag><Size>{}</Size></Part>", n, p.etag, p.size);
  return out;
}

// The first two digits name the folder, so a digest starting with "ab12" lies in "ab" under its
// full name. This has to match the 256 folders that start_up makes and the names it looks for.
fs::path blob_path(const fs::path& blob_dir, std::string_view sha256) {
  return blob_dir / std::string(sha256.substr(0, 2)) / std::string(sha256);
}

namespace {
constexpr const char* kKeyRule = "an object key is 1–1024 characters, not starting with / and without .. parts";
}  // namespace

// The form of the key is checked first, then the right to write, then the tenant's prefix. A
// malformed key therefore gets the same error whoever sends it.
ObjectResult<void> check_object_key(const ObjectCaller& caller, std::string_view key, bool write) {
  if (key.empty() || key.size() > 1024)
    return std::unexpected(ObjectError{"KeyTooLong", kKeyRule});
  // Keys are names, not paths: "a//b" is its own key. A leading "/" and ".." segments are
  // refused so that no key reads as a path that climbs out of its bucket or prefix.
  bool climbs = key.starts_with('/');
  // Goes through the segments between slashes. In "a/../b" the first is "a", and the one starting
  // at 2 is "..", which is refused. "a..b" passes, since only a whole segment counts.
  for (std::size_t start = 0; !climbs;) {
    auto slash = key.find('/', start);
    if (key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start) == "..") climbs = true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (climbs)
    return std::unexpected(ObjectError{"InvalidArgument", kKeyRule});
  if (holds_zero_byte(key)) return std::unexpected(ObjectError{"InvalidArgument", "an object key cannot contain a zero byte"});
  if (write && !caller.can_write) return std::unexpected(ObjectError::read_only());
  if (caller.restricted() && !key.starts_with(caller.tenant_prefix()))
    return std::unexpected(
        ObjectError{"AccessDenied", "this credential may only use keys under " + caller.tenant_prefix()});
  return {};
}

ObjectResult<void> check_bucket_name(std::string_view name) {
  bool ok = name.size() >= 3 && name.size() <= 63;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) ok = false;
  // Testing ok first keeps front and back from being called on an empty name.
  if (ok && (name.front() == '-' || name.back() == '-')) ok = false;
  if (ok && name.find("..") != std::string_view::npos) ok = false;
  if (ok) return {};
  return std::unexpected(
      ObjectError{"InvalidBucketName", "bucket names are 3–63 lowercase letters, digits, dots and dashes"});
}

// A keep of 0 is raised to 1, meaning the current version alone, because put_in subtracts 1 from
// this unsigned number.
ObjectStore::ObjectStore(fs::path blob_dir, vellistor::Store store, std::uint64_t keep)
    : blob_dir_(std::move(blob_dir)),
      store_(std::move(store)),
      keep_versions_(keep == 0 ? 1 : keep),
      pending_(std::make_shared<PendingBlobs>()),
      commits_(std::make_unique<RecordCommits>()) {}

ObjectStore::~ObjectStore() = default;

ObjectResult<std::shared_ptr<ObjectStore>> ObjectStore::open(const fs::path& store_path, const fs::path& blob_dir,
                                                             std::uint64_t keep_versions) {
  // The blob folder is made lasting in its parent (and the parents made with it): the blobs'
  // names are synced only into the folders below it.
  if (auto made = vellistor::make_folders(blob_dir); !made)
    return std::unexpected(ObjectError::storage(made.error().message));
  std::error_code ec;
  fs::create_directories(blob_dir / "tmp", ec);
  if (ec) return std::unexpected(ObjectError::storage(ec.message()));
  auto opened = fs::exists(store_path, ec) ? vellistor::Store::open_path(store_path.string())
                                           : vellistor::Store::create_path(store_path.string());
  if (!opened) return std::unexpected(ObjectError::metadata(opened.error().message));
  std::shared_ptr<ObjectStore> s(new ObjectStore(blob_dir, std::move(*opened), keep_versions));
  // The store is handed out only once this succeeds; a failed start means no store at all.
  TARVIK_TRY(s->start_up());
  return s;
}

// Files in "tmp" belong to writers of an earlier process, which are gone; finished blobs that
// no record names (the process stopped between a finish and its record) are listed so that
// the next sweep deletes them. The folders are made here once, so uploads never make one.
ObjectResult<void> ObjectStore::start_up() {
  // Set before any caller can hold the store, so the first event written continues the stored
  // sequence.
  next_event_ = TARVIK_TRY(next_event_sequence(store_));
  std::error_code ec;
  bool made = false;
  for (int i = 0; i < 256; ++i) {
    static constexpr char digits[] = "0123456789abcdef";
    // Covers every pair of digits from "00" to "ff"; 171, for example, gives digits 10 and 11, so
    // "ab".
    const char name[] = {digits[i >> 4], digits[i & 15], '\0'};
    // Creating a folder that exists is no error and returns false, so made records whether any
    // name is new and the parent needs a sync.
    made |= fs::create_directory(blob_dir_ / name, ec);
    if (ec) return std::unexpected(ObjectError::storage(ec.message()));
  }
  // A folder's name must last before any blob's name in it does.
  if (made) TARVIK_TRY(sync_directory(blob_dir_));
  for (auto it = fs::directory_iterator(blob_dir_ / "tmp", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::error_code rm;
    // A leftover that cannot be removed does not stop the start; its error is ignored.
    fs::remove(it->path(), rm);
  }
  std::vector<std::string> found;
  for (auto dir = fs::directory_iterator(blob_dir_, ec); !ec && dir != fs::directory_iterator(); dir.increment(ec)) {
    const std::string name = dir->path().filename().string();
    // Two characters is the length of a blob folder's name, which also passes over "tmp".
    if (name.size() != 2 || !dir->is_directory()) continue;
    std::error_code inner;
    for (auto f = fs::directory_iterator(dir->path(), inner); !inner && f != fs::directory_iterator();
         f.increment(inner)) {
      std::string digest = f->path().filename().string();
      // A digest lying in the wrong folder is left out, because blob_path would look for it
      // elsewhere.
      if (is_hex_digest(digest) && digest.starts_with(name)) found.push_back(std::move(digest));
    }
  }
  // With no blobs on disk, no writer slot is taken.
  if (found.empty()) return {};
  auto txn = TARVIK_TRY(begin_write(store_));
  bool listed = false;
  for (const std::string& d : found) {
    // A record already counts this blob, so it must not be listed for deletion.
    if (TARVIK_TRY(store_try(txn.get(kBlobs, d)))) continue;
    TARVIK_TRY(store_try(txn.insert(kUnreferenced, d, "1")));
    listed = true;
  }
  if (!listed) return {};
  TARVIK_TRY(store_try(txn.commit()));
  return sweep_unreferenced();
}

// All counts come from one snapshot and so belong to the same moment. Only current objects are
// scanned: kept versions add nothing, and content shared by two objects counts towards the bytes
// twice.
ObjectResult<ObjectSummary> ObjectStore::summary() const {
  auto snap = store_.begin_read();
  ObjectSummary out;
  auto counted = snap.scan(
      kObjects, vellistor::KeyBound::unbounded(), vellistor::KeyBound::unbounded(),
      [&](vellistor::BytesView, const vellistor::ValueRef& v) -> vellistor::Result<bool> {
        ++out.objects;
        auto bytes = TARVIK_TRY(snap.read_value(v));
        // A record that does not decode still counts as an object but adds no bytes, so one bad
        // record does not fail the whole summary.
        if (auto info = json::decode_json<ObjectInfo>(bytes)) out.bytes += info->size;
        return false;
      });
  if (!counted) return std::unexpected(ObjectError::metadata(counted.error().message));
  auto buckets = snap.scan(kBuckets, vellistor::KeyBound::unbounded(), vellistor::KeyBound::unbounded(),
                           [&](vellistor::BytesView, const vellistor::ValueRef&) -> vellistor::Result<bool> {
                             ++out.buckets;
                             return false;
                           });
  if (!buckets) return std::unexpected(ObjectError::metadata(buckets.error().message));
  return out;
}

void ObjectStore::set_sweep_hook(std::function<void()> hook) { sweep_hook_ = std::move(hook); }

}  // namespace tarvik::objects
