// A sync pass: the complete listing of each source bucket merged with the listing of its
// local bucket, both in key order, so that the local side ends equal to the source. S3 has
// no change feed; listing again is how a job follows.

#include <algorithm>

#include "s3/s3_steps.hpp"

namespace tarvik::inline migrate {
namespace {

// A local page shorter than this is taken as the last one, so the store has to be able to return
// this many objects in one call.
constexpr std::uint64_t kPage = 1000;

// Ignores ASCII case, so a hex digest in upper case matches the same digest in lower case. The
// casts are needed because std::tolower is undefined for negative char values.
bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// One side of the merge, read a page at a time.
struct SourceSide {
  S3Client& client;
  const std::string& bucket;
  ObjectPage page;
  std::size_t at = 0;

  S3Result<void> next_page() {
    // The resume point is the last key of the page still held, so it is read before the page is
    // replaced. With no entries held, the listing starts from the beginning.
    const std::string after = page.entries.empty() ? std::string() : page.entries.back().key;
    auto p = client.list_objects(bucket, client.url().prefix, after);
    if (!p) return std::unexpected(p.error());
    // An empty truncated page would reset the resume point to the start of the listing, and
    // ready() could go on asking without end.
    if (p->truncated && p->entries.empty())
      return std::unexpected("listing " + bucket + ": a truncated page without entries");
    page = std::move(*p);
    at = 0;
    return {};
  }
  // Refills when the page is used up and more follow; false at the end.
  S3Result<bool> ready() {
    while (at >= page.entries.size()) {
      if (!page.truncated) return false;
      if (auto r = next_page(); !r) return std::unexpected(r.error());
    }
    return true;
  }
};

struct LocalSide {
  objects::ObjectStore& store;
  const std::string& bucket;
  const std::string& prefix;
  std::vector<objects::ObjectInfo> page;
  std::size_t at = 0;
  // False until the first next_page(), so ready() called before it would report this side as
  // finished.
  bool full = false;

  S3Result<void> next_page() {
    const std::string after = page.empty() ? std::string() : page.back().key;
    auto p = store.list_objects(own_caller(), bucket, prefix, std::nullopt, after, kPage);
    if (!p) return std::unexpected(p.error().message);
    page = std::move(p->objects);
    // The end is inferred from the page length: 2000 local objects take three calls, which return
    // 1000, 1000 and 0.
    full = page.size() >= kPage;
    at = 0;
    return {};
  }
  S3Result<bool> ready() {
    while (at >= page.size()) {
      if (!full) return false;
      if (auto r = next_page(); !r) return std::unexpected(r.error());
    }
    return true;
  }
};

}  // namespace

S3Result<SyncCounts> sync_s3_buckets(const std::vector<BucketPair>& pairs, S3Client& client,
                                     objects::ObjectStore& store, SharedJob& job) {
  SyncCounts counts;
  for (const BucketPair& pair : pairs) {
    SourceSide source{client, pair.name, {}, 0};
    LocalSide local{store, pair.target, client.url().prefix, {}, 0, false};
    if (auto r = source.next_page(); !r) return std::unexpected(r.error());
    if (auto r = local.next_page(); !r) return std::unexpected(r.error());
    if (job.cancel) return std::unexpected(std::string(kSyncCancelled));
    for (;;) {
      // A failed refill has to end the pass and not count as the end of the source, because local
      // keys are deleted once the source has run out.
      auto has_source = source.ready();
      if (!has_source) return std::unexpected(has_source.error());
      auto has_local = local.ready();
      if (!has_local) return std::unexpected(has_local.error());
      if (!*has_source && !*has_local) break;
      // Source keys a, c against local keys b, c: a is copied, b is deleted, c is compared. This
      // relies on both listings following the byte order of std::string; otherwise a key the
      // source still holds could be deleted. The pointers are good for this step only, as ready()
      // may replace the pages.
      const ObjectEntry* s = *has_source ? &source.page.entries[source.at] : nullptr;
      const objects::ObjectInfo* l = *has_local ? &local.page[local.at] : nullptr;
      if (s && l && s->key == l->key) {
        if (!(l->size == s->size && iequal(l->etag, s->etag))) {
          auto c = copy_listed_object(client, store, pair.name, pair.target, *s);
          if (!c) return std::unexpected(c.error());
          if (*c) ++counts.written;
        }
        ++source.at;
        ++local.at;
      } else if (s && (!l || s->key < l->key)) {
        auto c = copy_listed_object(client, store, pair.name, pair.target, *s);
        if (!c) return std::unexpected(c.error());
        if (*c) ++counts.written;
        ++source.at;
      } else {
        if (auto d = store.delete_object(own_caller(), pair.target, l->key); !d)
          return std::unexpected(d.error().message);
        ++counts.removed;
        ++local.at;
      }
      // A cancel seen here keeps the copies and deletions already made, but their counts are not
      // returned.
      if (job.cancel) return std::unexpected(std::string(kSyncCancelled));
    }
  }
  return counts;
}

}  // namespace tarvik::migrate
