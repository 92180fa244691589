// Blob files: written under "tmp" while both digests are fed, moved to their content address,
// counted by the records that name them, and deleted by the sweep once nothing does.

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "internal.hpp"
#include "tarvik-text/sha256_hasher.hpp"

namespace tarvik::objects {

namespace fs = std::filesystem;
using namespace detail;

namespace {

std::string errno_text() { return std::strerror(errno); }

constexpr std::uint64_t kWriteBackStep = 1024 * 1024;
constexpr std::size_t kCopyChunk = 1024 * 1024;

struct Digests {
  Sha256 sha;
  EVP_MD_CTX* md5 = EVP_MD_CTX_new();
  Digests() { EVP_DigestInit_ex(md5, EVP_md5(), nullptr); }
  ~Digests() { EVP_MD_CTX_free(md5); }
  Digests(const Digests&) = delete;
  Digests& operator=(const Digests&) = delete;
};

std::string final_hex(EVP_MD_CTX* ctx) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, out, &n);
  return hex(out, n);
}

// The mark that keeps a finished blob's file from the sweep until its record's write ends.
struct PendingMark {
  PendingMark(std::shared_ptr<PendingBlobs> p, std::string d) : pending(std::move(p)), digest(std::move(d)) {
    std::lock_guard lock(pending->mu);
    pending->digests.insert(digest);
  }
  PendingMark(const PendingMark&) = delete;
  PendingMark& operator=(const PendingMark&) = delete;
  std::shared_ptr<PendingBlobs> pending;
  std::string digest;
  ~PendingMark() {
    std::lock_guard lock(pending->mu);
    if (auto it = pending->digests.find(digest); it != pending->digests.end()) pending->digests.erase(it);
  }
};

}  // namespace

struct BlobWriter::State {
  fs::path tmp;
  fs::path blob_dir;
  std::shared_ptr<PendingBlobs> pending;
  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t written_back = 0;  // bytes the disk was told to start writing
  Digests digests;
  ~State() {
    if (fd >= 0) {
      ::close(fd);
      std::error_code ec;
      fs::remove(tmp, ec);
    }
  }
};

BlobWriter::BlobWriter(std::unique_ptr<State> s) : s_(std::move(s)) {}
BlobWriter::BlobWriter(BlobWriter&&) noexcept = default;
BlobWriter& BlobWriter::operator=(BlobWriter&&) noexcept = default;
BlobWriter::~BlobWriter() = default;

std::uint64_t BlobWriter::size() const { return s_ ? s_->size : 0; }

ObjectResult<BlobWriter> BlobWriter::create(const ObjectStore& store) {
  auto s = std::make_unique<State>();
  s->tmp = store.blob_dir() / "tmp" / TARVIK_TRY(random_id());
  s->blob_dir = store.blob_dir();
  s->pending = store.pending_;
  s->fd = ::open(s->tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (s->fd < 0) return std::unexpected(ObjectError::storage(errno_text()));
  return BlobWriter(std::move(s));
}

ObjectResult<void> BlobWriter::write(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(s_->fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ObjectError::storage(errno_text()));
    }
    done += static_cast<std::size_t>(n);
  }
  s_->digests.sha.update(bytes);
  EVP_DigestUpdate(s_->digests.md5, bytes.data(), bytes.size());
  s_->size += bytes.size();
  // The disk starts on each MiB as it comes, so the flush at the end waits for the tail only,
  // not for the whole upload; only a hint, the flush still covers every byte.
  if (s_->size - s_->written_back >= kWriteBackStep) {
    (void)::sync_file_range(s_->fd, static_cast<off_t>(s_->written_back),
                            static_cast<off_t>(s_->size - s_->written_back), SYNC_FILE_RANGE_WRITE);
    s_->written_back = s_->size;
  }
  return {};
}

ObjectResult<FinishedBlob> BlobWriter::seal() && {
  std::unique_ptr<State> s = std::move(s_);
  FinishedBlob out;
  const Sha256::Digest sha = s->digests.sha.finish();
  out.sha256 = hex(sha.data(), sha.size());
  out.etag = final_hex(s->digests.md5);
  out.size = s->size;
  // Marked before the file is looked for: a sweep that runs from here on leaves it alone.
  out.hold = std::make_shared<PendingMark>(s->pending, out.sha256);
  auto unsettled = std::make_shared<UnsettledBlob>();
  unsettled->tmp = std::move(s->tmp);
  unsettled->final_path = blob_path(s->blob_dir, out.sha256);
  unsettled->fd = std::exchange(s->fd, -1);
  out.unsettled = std::move(unsettled);
  return out;
}

ObjectResult<FinishedBlob> BlobWriter::finish() && {
  FinishedBlob out = TARVIK_TRY(std::move(*this).seal());
  TARVIK_TRY(settle_blob(out));
  return out;
}

namespace detail {

UnsettledBlob::~UnsettledBlob() {
  if (fd >= 0) {
    ::close(fd);
    std::error_code ec;
    fs::remove(tmp, ec);
  }
}

ObjectResult<void> settle_blob(FinishedBlob& blob) {
  if (!blob.unsettled) return {};
  UnsettledBlob& u = *blob.unsettled;
  const fs::path folder = u.final_path.parent_path();
  struct stat st;
  if (::stat(u.final_path.c_str(), &st) != 0) {
    // Only a flushed file goes to its content address, so a file found there is whole.
    if (::fsync(u.fd) != 0) return std::unexpected(ObjectError::storage(errno_text()));
    if (::rename(u.tmp.c_str(), u.final_path.c_str()) != 0) {
      // The folders are made at open; one removed since is made again, and its own name in
      // the blob folder must last before the blob's does.
      const int err = errno;
      if (err != ENOENT || fs::exists(folder)) return std::unexpected(ObjectError::storage(std::strerror(err)));
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec) return std::unexpected(ObjectError::storage(ec.message()));
      TARVIK_TRY(sync_directory(folder.parent_path()));
      if (::rename(u.tmp.c_str(), u.final_path.c_str()) != 0)
        return std::unexpected(ObjectError::storage(errno_text()));
    }
    ::close(u.fd);
    u.fd = -1;
  }
  // Otherwise the content is there already and the unsettled state's end deletes the copy
  // unflushed. Either way the file's name lasts only once its folder is flushed (the writer
  // that put it there may not have flushed it yet); until then a crash could lose the file of
  // a record committed after this returns.
  TARVIK_TRY(sync_directory(folder));
  blob.unsettled.reset();
  return {};
}

ObjectResult<void> sync_directory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ObjectError::storage(errno_text()));
  const int synced = ::fsync(fd);
  const std::string failure = synced != 0 ? errno_text() : std::string();
  ::close(fd);
  if (synced != 0) return std::unexpected(ObjectError::storage(failure));
  return {};
}

}  // namespace detail

BlobFile& BlobFile::operator=(BlobFile&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(o.fd, -1);
    length = o.length;
  }
  return *this;
}

BlobFile::~BlobFile() {
  if (fd >= 0) ::close(fd);
}

ObjectResult<BlobFile> ObjectStore::read_blob(const ObjectInfo& object, const std::optional<ByteRange>& range) const {
  int fd = ::open(blob_path(blob_dir_, object.sha256).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ObjectError::internal("the object's bytes are missing; run the integrity check"));
  BlobFile file(fd, object.size);
  if (!range) return file;
  if (::lseek(fd, static_cast<off_t>(range->first), SEEK_SET) < 0)
    return std::unexpected(ObjectError::storage(errno_text()));
  const std::uint64_t end = object.size == 0 ? 0 : object.size - 1;
  const std::uint64_t last = std::min(range->last, end);
  file.length = last >= range->first ? last - range->first + 1 : 0;
  // An empty object holds no byte to send, whatever range was asked for.
  if (object.size == 0) file.length = 0;
  return file;
}

ObjectResult<FinishedBlob> ObjectStore::copy_blob(const ObjectInfo& object, const std::optional<ByteRange>& range) const {
  BlobFile from = TARVIK_TRY(read_blob(object, range));
  auto writer = TARVIK_TRY(BlobWriter::create(*this));
  std::string chunk(kCopyChunk, '\0');
  for (std::uint64_t left = from.length; left > 0;) {
    ssize_t n = ::read(from.fd, chunk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ObjectError::storage(errno_text()));
    // The file is shorter than its record: the copy would not hold the object's bytes.
    if (n == 0) return std::unexpected(ObjectError::internal("the object's bytes are missing; run the integrity check"));
    TARVIK_TRY(writer.write(std::string_view(chunk.data(), static_cast<std::size_t>(n))));
    left -= static_cast<std::uint64_t>(n);
  }
  return std::move(writer).finish();
}

ObjectResult<void> ObjectStore::release_blob(vellistor::WriteTxn& txn, const std::string& sha256, std::int64_t change) {
  auto value = TARVIK_TRY(store_try(txn.get(kBlobs, sha256)));
  std::int64_t count = 0;
  if (value && value->size() == 8) {
    std::uint64_t u = 0;
    for (unsigned char c : *value) u = (u << 8) | c;
    count = static_cast<std::int64_t>(u);
  }
  const std::int64_t next = count + change;
  if (next <= 0) {
    TARVIK_TRY(store_try(txn.erase(kBlobs, sha256)));
    TARVIK_TRY(store_try(txn.insert(kUnreferenced, sha256, "1")));
    return {};
  }
  std::string be(8, '\0');
  auto u = static_cast<std::uint64_t>(next);
  for (int i = 7; i >= 0; --i, u >>= 8) be[static_cast<std::size_t>(i)] = static_cast<char>(u & 0xff);
  TARVIK_TRY(store_try(txn.insert(kBlobs, sha256, be)));
  TARVIK_TRY(store_try(txn.erase(kUnreferenced, sha256)));
  return {};
}

ObjectResult<void> ObjectStore::sweep_unreferenced() {
  std::vector<std::string> listed;
  {
    auto snap = store_.begin_read();
    auto scanned = snap.scan(kUnreferenced, vellistor::KeyBound::unbounded(), vellistor::KeyBound::unbounded(),
                             [&](vellistor::BytesView k, const vellistor::ValueRef&) -> vellistor::Result<bool> {
                               listed.emplace_back(k);
                               return false;
                             });
    if (!scanned) return std::unexpected(ObjectError::metadata(scanned.error().message));
  }
  if (listed.empty()) return {};
  if (sweep_hook_) sweep_hook_();
  auto txn = TARVIK_TRY(begin_write(store_));
  bool changed = false;
  for (const std::string& d : listed) {
    // A finished blob that its record has not named yet may be this very file: it stays
    // listed, and the record's +1 or a later sweep settles it.
    // The check and the delete happen under the pending lock, so a finish either marks its
    // blob before this looks, or finds the file gone and puts its own copy in place.
    {
      std::lock_guard lock(pending_->mu);
      if (pending_->digests.contains(d)) continue;
      if (!TARVIK_TRY(store_try(txn.get(kBlobs, d)))) {
        std::error_code ec;
        fs::remove(blob_path(blob_dir_, d), ec);
      }
    }
    TARVIK_TRY(store_try(txn.erase(kUnreferenced, d)));
    changed = true;
  }
  if (!changed) return {};
  TARVIK_TRY(store_try(txn.commit()));
  return {};
}

void ObjectStore::abandon_blob(FinishedBlob& blob) {
  blob.hold.reset();
  // Never moved to its content address: dropping it deletes its file, and a file found there
  // under the same digest belongs to someone else.
  if (blob.unsettled) {
    blob.unsettled.reset();
    return;
  }
  auto listed = [&]() -> ObjectResult<void> {
    auto txn = TARVIK_TRY(begin_write(store_));
    if (TARVIK_TRY(store_try(txn.get(kBlobs, blob.sha256)))) return {};
    TARVIK_TRY(store_try(txn.insert(kUnreferenced, blob.sha256, "1")));
    TARVIK_TRY(store_try(txn.commit()));
    return {};
  }();
  if (!listed) return report_sweep_failure(listed.error());
  sweep_after_commit();
}

void ObjectStore::sweep_after_commit() {
  if (auto swept = sweep_unreferenced(); !swept) report_sweep_failure(swept.error());
}

}  // namespace tarvik::objects
