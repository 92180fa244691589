// Multipart uploads: parts are blobs of their own that the open upload's record names; the
// completion joins the listed parts into one new blob, stores it as the object and releases
// every part. Each change reads the record again inside its write, so parallel parts are
// never lost and no part's blob is released twice.

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "internal.hpp"

namespace tarvik::objects {

using namespace detail;

namespace {

// Carries a multipart upload from its creation to a completion or an abort, with one record per
// upload in kUploads. The record is keyed by the upload id and maps each part number to that
// part's digest, size and etag. Parts are added by id; a completion checks the listed parts
// against the record, hands the joined blob to put_object and erases the record only after that.
// Blob reference counts change in the same transaction as the record that names the blobs, and the
// sweep is asked for after the commit.
ObjectError no_such_upload() { return {"NoSuchUpload", "no such multipart upload"}; }

// Turns a raw lookup into an upload the caller may see, for snapshots and write transactions
// alike. An absent record is NoSuchUpload; for a restricted caller, an upload of another tenant or
// of no tenant is AccessDenied.
ObjectResult<Upload> visible_upload(const ObjectCaller& caller, std::optional<std::string> stored) {
  if (!stored) return std::unexpected(no_such_upload());
  Upload u = TARVIK_TRY(decode<Upload>(*stored));
  TARVIK_TRY(check_owner(caller, u.owner, "upload"));
  return u;
}

// Clients may send an etag quoted or bare, while the record holds it bare. Every quote at either
// end goes and quotes inside stay; a text of nothing but quotes ends up empty.
std::string trim_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

// Appends to out instead of replacing it, so complete_upload can gather the digests of several
// parts in one string. Each pair of digits makes one byte: "4a" gives 4 * 16 + 10 = 74. Text of
// odd length is refused before anything is appended.
bool unhex(std::string_view text, std::string& out) {
  auto v = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2) return false;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = v(text[i]), lo = v(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

}  // namespace

// Reads through the open write transaction, so the record checked here is the very one that the
// transaction then replaces or erases.
ObjectResult<Upload> ObjectStore::read_upload_in(vellistor::WriteTxn& txn, const ObjectCaller& caller,
                                                 const std::string& id) {
  return visible_upload(caller, TARVIK_TRY(store_try(txn.get(kUploads, id))));
}

// Needs no writer slot, but the answer can be out of date by the time the caller acts on it.
// Methods that change an upload therefore read it again inside their own transaction.
ObjectResult<Upload> ObjectStore::get_upload(const ObjectCaller& caller, const std::string& id) const {
  auto snap = store_.begin_read();
  return visible_upload(caller, TARVIK_TRY(store_try(snap.get(kUploads, id))));
}

ObjectResult<Upload> ObjectStore::create_upload(const ObjectCaller& caller, const std::string& bucket_name,
                                                const std::string& key, const std::string& content_type,
                                                const std::map<std::string, std::string>& metadata) {
  // The key and the right to write are settled at creation; the part calls that follow name only
  // the upload id and rely on the owner check.
  TARVIK_TRY(check_object_key(caller, key, true));
  // A bucket deleted after this lookup is caught at completion, where put_object looks it up
  // again.
  TARVIK_TRY(bucket(bucket_name));
  Upload u;
  u.id = TARVIK_TRY(random_id());
  u.bucket = bucket_name;
  u.key = key;
  u.content_type = content_type;
  u.metadata = metadata;
  if (caller.restricted()) u.owner = caller.tenant;
  u.started_at = now_time_text();
  auto txn = TARVIK_TRY(begin_write(store_));
  TARVIK_TRY(store_try(txn.insert(kUploads, u.id, json::encode_json(u))));
  TARVIK_TRY(store_try(txn.commit()));
  return u;
}

// Takes over the blob, and ends its hold in one of two ways: abandoned on failure, released once a
// record counts it. The work sits in a lambda so that each early return inside it reaches the same
// cleanup.
ObjectResult<std::string> ObjectStore::upload_part(const ObjectCaller& caller, const std::string& id,
                                                   std::uint32_t number, FinishedBlob blob) {
  auto recorded = [&]() -> ObjectResult<std::string> {
    if (number < 1 || number > kMaxPartNumber)
      return std::unexpected(ObjectError{"InvalidArgument", "part numbers are 1–10000"});
    if (!caller.can_write) return std::unexpected(ObjectError::read_only());
    // Answers for a missing or foreign upload before a write is queued. The read inside the write
    // is the one that decides.
    TARVIK_TRY(get_upload(caller, id));
    UploadPart part{blob.sha256, blob.size, blob.etag};
    // This lambda can run twice, when another blob in the same batch fails to settle. It therefore
    // works only from the record read through txn and changes nothing outside the transaction.
    TARVIK_TRY(write_records([&](vellistor::WriteTxn& txn) -> ObjectResult<void> {
      Upload u = TARVIK_TRY(read_upload_in(txn, caller, id));
      // The record holds one reference per part number. A new number adds one; replacing digest A
      // by B takes one from A and gives one to B; sending the same bytes again leaves the counts
      // alone.
      auto old = u.parts.find(number);
      if (old == u.parts.end()) {
        TARVIK_TRY(release_blob(txn, part.sha256, +1));
      } else if (old->second.sha256 != part.sha256) {
        TARVIK_TRY(release_blob(txn, old->second.sha256, -1));
        TARVIK_TRY(release_blob(txn, part.sha256, +1));
      }
      u.parts.insert_or_assign(number, part);
      return store_try(txn.insert(kUploads, id, json::encode_json(u)));
    }, &blob));
    return part.etag;
  }();
  if (!recorded) {
    abandon_blob(blob);
    return recorded;
  }
  // Dropped only now, because the committed record has taken over the claim on the blob.
  blob.hold.reset();
  sweep_after_commit();
  return recorded;
}

// Uploads are keyed by id, not by bucket, so every record is read and filtered here. A restricted
// caller's list leaves out other tenants' uploads silently instead of failing.
ObjectResult<std::vector<Upload>> ObjectStore::list_uploads(const ObjectCaller& caller,
                                                            const std::string& bucket_name) const {
  auto snap = store_.begin_read();
  std::vector<std::string> values;
  TARVIK_TRY(store_try(snap.scan(kUploads, vellistor::KeyBound::unbounded(), vellistor::KeyBound::unbounded(),
                                 [&](vellistor::BytesView, const vellistor::ValueRef& v) -> vellistor::Result<bool> {
                                   values.push_back(TARVIK_TRY(snap.read_value(v)));
                                   return false;
                                 })));
  std::vector<Upload> out;
  for (const auto& v : values) {
    Upload u = TARVIK_TRY(decode<Upload>(v));
    if (u.bucket != bucket_name) continue;
    if (caller.restricted() && u.owner != caller.tenant) continue;
    out.push_back(std::move(u));
  }
  return out;
}

// Works in three stages: checks the list against one reading of the record, joins the parts, then
// stores the object and releases the parts in two separate commits. A failure before the object is
// stored leaves the record in place, so the completion can be asked for again.
ObjectResult<ObjectInfo> ObjectStore::complete_upload(const ObjectCaller& caller, const std::string& id,
                                                      const std::vector<std::pair<std::uint32_t, std::string>>& listed) {
  Upload u = TARVIK_TRY(get_upload(caller, id));
  if (listed.empty()) return std::unexpected(ObjectError{"InvalidPart", "no parts given"});
  std::optional<std::uint32_t> before;
  for (const auto& [n, etag] : listed) {
    auto part = u.parts.find(n);
    if (part == u.parts.end()) return std::unexpected(ObjectError{"InvalidPart", fmt::format("part {} was not uploaded", n)});
    if (trim_quotes(etag) != part->second.etag)
      return std::unexpected(ObjectError{"InvalidPart", fmt::format("part {}'s ETag does not match", n)});
    // Strictly ascending, so a repeated number is refused too: 1, 3, 3 fails at the second 3.
    if (before && n <= *before)
      return std::unexpected(ObjectError{"InvalidPartOrder", "parts must be in ascending order"});
    before = n;
  }
  // Comparing i + 1 with the size leaves out the last listed part without subtracting from an
  // unsigned size. For a list of 1, 2, 5 the parts 1 and 2 are checked and 5 may be small, even if
  // the upload also holds a part 7.
  for (std::size_t i = 0; i + 1 < listed.size(); ++i)
    if (u.parts.at(listed[i].first).size < kMinPartSize)
      return std::unexpected(ObjectError{
          "EntityTooSmall", fmt::format("part {} is smaller than 5 MB; only the last part may be", listed[i].first)});

  // Joined before any writer slot is taken: a large completion does not hold up other writers.
  BlobWriter joined = TARVIK_TRY(BlobWriter::create(*this));
  std::string digests;
  std::string buffer(1024 * 1024, '\0');
  for (const auto& [n, etag] : listed) {
    const UploadPart& part = u.parts.at(n);
    // The raw bytes are gathered, not the hex text: an etag of 32 digits adds 16 bytes.
    unhex(part.etag, digests);
    int fd = ::open(blob_path(blob_dir_, part.sha256).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      // The parts are joined outside any write: an abort, or the part sent again, may have
      // released these bytes meanwhile. That is the answer, not a failing disk.
      if (err == ENOENT) {
        // An upload that is gone ends here as NoSuchUpload. If the record still names the same
        // digest, nobody released the part, and the missing file is reported as a storage error
        // below.
        Upload now = TARVIK_TRY(get_upload(caller, id));
        auto same = now.parts.find(n);
        if (same == now.parts.end() || same->second.sha256 != part.sha256)
          return std::unexpected(
              ObjectError{"InvalidPart", fmt::format("part {} was sent again while the upload was completed", n)});
      }
      return std::unexpected(ObjectError::storage(std::strerror(err)));
    }
    BlobFile file(fd, part.size);
    for (;;) {
      ssize_t got = ::read(fd, buffer.data(), buffer.size());
      // An interrupted read delivered nothing, so asking again loses no bytes.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::unexpected(ObjectError::storage(std::strerror(errno)));
      if (got == 0) break;
      TARVIK_TRY(joined.write(std::string_view(buffer.data(), static_cast<std::size_t>(got))));
    }
  }
  FinishedBlob blob = TARVIK_TRY(std::move(joined).finish());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_Digest(digests.data(), digests.size(), md, &md_len, EVP_md5(), nullptr);
  // Replaces the etag of the joined bytes with an MD5 over the parts' digests plus the number of
  // parts, so three parts give 32 hex digits followed by "-3". The blob's sha256 still describes
  // the joined content.
  blob.etag = hex(md, md_len) + "-" + std::to_string(listed.size());

  // Checks the key, the bucket and the right to write again, and abandons the joined blob itself
  // if it fails.
  ObjectInfo info = TARVIK_TRY(put_object(caller, u.bucket, u.key, std::move(blob), u.content_type, u.metadata));

  // Released from the record as it is now: a part that came in meanwhile is released too, and
  // an upload that a parallel completion or abort removed is not released again.
  auto released = [&]() -> ObjectResult<void> {
    auto txn = TARVIK_TRY(begin_write(store_));
    auto stored = TARVIK_TRY(store_try(txn.get(kUploads, id)));
    // Another completion or an abort has already released the parts. This caller's object is
    // stored all the same, so the answer is still success.
    if (!stored) return {};
    Upload now = TARVIK_TRY(decode<Upload>(*stored));
    // Goes over every part in the record, including those that were uploaded but not listed.
    for (const auto& [n, part] : now.parts) TARVIK_TRY(release_blob(txn, part.sha256, -1));
    TARVIK_TRY(store_try(txn.erase(kUploads, id)));
    TARVIK_TRY(store_try(txn.commit()));
    return {};
  }();
  if (!released) return std::unexpected(released.error());
  sweep_after_commit();
  return info;
}

ObjectResult<void> ObjectStore::abort_upload(const ObjectCaller& caller, const std::string& id) {
  if (!caller.can_write) return std::unexpected(ObjectError::read_only());
  TARVIK_TRY(get_upload(caller, id));
  {
    // The block ends the transaction's life before the sweep is asked for.
    auto txn = TARVIK_TRY(begin_write(store_));
    Upload u = TARVIK_TRY(read_upload_in(txn, caller, id));
    for (const auto& [n, part] : u.parts) TARVIK_TRY(release_blob(txn, part.sha256, -1));
    TARVIK_TRY(store_try(txn.erase(kUploads, id)));
    TARVIK_TRY(store_try(txn.commit()));
  }
  sweep_after_commit();
  return {};
}

}  // namespace tarvik::objects
