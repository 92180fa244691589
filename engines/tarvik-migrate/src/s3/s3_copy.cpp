// The initial copy of a bucket, page by page, with its progress saved after every page so
// that a restarted job resumes after the last recorded key.

#include <algorithm>
#include <map>

#include "s3/s3_steps.hpp"

namespace tarvik::inline migrate {
namespace {

// The sizes are compared first, because this form of std::equal reads as many characters from b as
// a has.
bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The cast to unsigned char is needed, since tolower is undefined for negative char values.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Adds count to the running total but overwrites the key and the done flag. The table is found by
// its source bucket name; if none matches, nothing changes.
void record_progress(SharedJob& job, const SaveFn& save, const std::string& bucket, const std::string& key,
                     std::uint64_t count, bool done) {
  update_job(job, save, [&](Job& j) {
    for (TableProgress& t : j.tables) {
      if (t.name != bucket) continue;
      t.rowsCopied += static_cast<std::int64_t>(count);
      t.lastKey = std::vector<JsonValue>{JsonValue(key)};
      t.done = done;
      break;
    }
  });
}

// Fetches one object and stores it only if its size and ETag agree with the listing. stale tells
// the caller that the listing no longer fits the source, as opposed to a read or store that
// failed.
S3Result<void> copy_s3_object(S3Client& client, objects::ObjectStore& store, const std::string& bucket,
                              const std::string& target, const ObjectEntry& entry,
                              const std::optional<std::string>& version, bool* stale) {
  if (stale) *stale = false;
  long status = 0;
  auto fetched = client.get_object(bucket, entry.key, version, store, &status);
  if (!fetched) {
    // The status is still 0 when no answer came, so a broken connection does not pass for a
    // deleted object.
    if (stale) *stale = status == 404;
    return std::unexpected(fetched.error());
  }
  objects::FinishedBlob& blob = fetched->blob;
  // An object overwritten after it was listed can show up here as another size, so it counts as
  // stale.
  if (blob.size != entry.size) {
    if (stale) *stale = true;
    // The text is built before the blob is moved away, because it needs the blob's size.
    const std::string why = bucket + "/" + entry.key + ": read " + std::to_string(blob.size) +
                            " bytes, the listing says " + std::to_string(entry.size);
    store.discard_blob(std::move(blob));
    return std::unexpected(why);
  }
  // A multipart ETag is no MD5 of the bytes: it is kept as the source gave it.
  std::string etag;
  // The dash marks a multipart ETag, as in "9b2c-3"; for such an object the size is the one check
  // made.
  if (entry.etag.find('-') != std::string::npos) {
    etag = lower(entry.etag);
  } else if (iequal(entry.etag, blob.etag)) {
    etag = blob.etag;
  } else {
    store.discard_blob(std::move(blob));
    if (stale) *stale = true;
    return std::unexpected(bucket + "/" + entry.key + ": the bytes read do not match the source's ETag");
  }
  // The store gets the source's ETag along with the bytes; copy_bucket compares the two to skip
  // objects it already has.
  blob.etag = etag;
  auto put = store.put_object(own_caller(), target, entry.key, std::move(blob), fetched->content_type,
                              fetched->metadata);
  if (!put) return std::unexpected(put.error().message);
  return {};
}

// Gives true for a copied object, false for one that changed or vanished since the listing, and an
// error for the rest. copy_bucket stops at errors alone, so a stale object does not end the copy.
S3Result<bool> copy_listed_object(S3Client& client, objects::ObjectStore& store, const std::string& bucket,
                                  const std::string& target, const ObjectEntry& entry) {
  bool stale = false;
  auto copied = copy_s3_object(client, store, bucket, target, entry, std::nullopt, &stale);
  if (copied) return true;
  if (stale) return false;
  return std::unexpected(copied.error());
}

// The sort is stable, so apart from the latest version moving to the front, the entries keep the
// order of the listing.
void sort_versions_latest_first(std::vector<VersionEntry>& versions) {
  std::stable_sort(versions.begin(), versions.end(),
                   [](const VersionEntry& a, const VersionEntry& b) { return a.is_latest && !b.is_latest; });
}

S3Result<void> replace_object_history(S3Client& client, objects::ObjectStore& store, const std::string& bucket,
                                      const std::string& target, const std::string& key,
                                      const std::vector<VersionEntry>& versions) {
  (void)store.delete_object(own_caller(), target, key);
  // Relies on the latest version being first. If that is a delete marker, the key does not exist
  // at the source now, and none of its older versions are copied.
  if (versions.empty() || versions.front().is_delete_marker) return {};
  std::vector<const VersionEntry*> kept;
  for (const VersionEntry& v : versions) {
    // Delete markers do not use up the number of versions the store keeps; with a limit of 2, the
    // two newest real versions are taken.
    if (kept.size() >= store.keep_versions()) break;
    if (!v.is_delete_marker) kept.push_back(&v);
  }
  // Written from the oldest to the newest, so that the latest version is stored last and becomes
  // the current one.
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    const VersionEntry& v = **it;
    // The date is left empty because copy_s3_object does not read it. No stale flag is passed, so
    // a version that vanished meanwhile is an error here.
    if (auto copied = copy_s3_object(client, store, bucket, target, {v.key, v.etag, "", v.size}, v.version_id);
        !copied)
      return copied;
  }
  return {};
}

S3Result<CopyEnd> copy_bucket(SharedJob& job, const SaveFn& save, S3Client& client, objects::ObjectStore& store,
                              const TableProgress& table, const std::string& marker_in) {
  std::string marker = marker_in;
  const std::string& prefix = client.url().prefix;
  for (;;) {
    // Cancellation is looked at between pages, when the progress of the last page has already been
    // recorded.
    if (job.cancel) return CopyEnd::Cancelled;
    auto page = client.list_objects(table.name, prefix, marker);
    if (!page) return std::unexpected(page.error());
    // Such a page would leave the marker where it is, and the loop would ask for the same page
    // forever.
    if (page->truncated && page->entries.empty())
      return std::unexpected("listing " + table.name + ": a truncated page without entries");
    for (const ObjectEntry& e : page->entries) {
      auto local = store.get_object(own_caller(), table.target, e.key, std::nullopt);
      // After a restart, objects that arrived before the interruption are recognised by size and
      // ETag and not fetched again.
      if (local && local->size == e.size && iequal(local->etag, e.etag)) continue;
      if (auto copied = copy_listed_object(client, store, table.name, table.target, e); !copied)
        return std::unexpected(copied.error());
    }
    if (!page->entries.empty()) marker = page->entries.back().key;
    // The count covers the whole page, skipped and stale objects included, so it tells how many
    // keys were handled and not how many were fetched.
    record_progress(job, save, table.name, marker, page->entries.size(), !page->truncated);
    if (!page->truncated) return CopyEnd::Finished;
  }
}

S3Result<CopyEnd> copy_versioned_bucket(SharedJob& job, const SaveFn& save, S3Client& client,
                                        objects::ObjectStore& store, const TableProgress& table,
                                        const std::string& marker) {
  // A resumed copy knows just the key, so the version marker starts empty and the listing begins
  // behind that key.
  std::string key_marker = marker, version_marker;
  // Versions of the key that was cut off by the end of a page, kept until the next page brings the
  // rest.
  std::optional<std::pair<std::string, std::vector<VersionEntry>>> held;
  std::string last = marker;
  const std::string& prefix = client.url().prefix;
  for (;;) {
    if (job.cancel) return CopyEnd::Cancelled;
    auto page = client.list_versions(table.name, prefix, key_marker, version_marker);
    if (!page) return std::unexpected(page.error());
    std::map<std::string, std::vector<VersionEntry>> keys;
    if (held) keys.emplace(std::move(held->first), std::move(held->second));
    // The optional still counts as filled after its content was moved out, so it has to be emptied
    // by hand.
    held.reset();
    for (VersionEntry& e : page->entries) keys[e.key].push_back(std::move(e));
    // The key the next page continues with may have more versions there: it waits for them.
    if (page->next)
      if (auto it = keys.find(page->next->first); it != keys.end()) {
        held.emplace(it->first, std::move(it->second));
        keys.erase(it);
      }
    std::uint64_t handled = 0;
    // The map goes through the keys in ascending order, so last ends up as the highest finished
    // key.
    for (auto& [key, versions] : keys) {
      sort_versions_latest_first(versions);
      if (auto done = replace_object_history(client, store, table.name, table.target, key, versions); !done)
        return std::unexpected(done.error());
      ++handled;
      last = key;
    }
    // Records the last finished key and not the one held back: if a page ends within "b", progress
    // says "a", and a restart lists all versions of "b" again.
    if (handled > 0) record_progress(job, save, table.name, last, handled, false);
    if (!page->next) break;
    // Markers equal to the ones just sent would bring the same page again and again.
    if (page->next->first == key_marker && page->next->second == version_marker)
      return std::unexpected("listing " + table.name + "'s versions: the markers do not move");
    key_marker = page->next->first;
    version_marker = page->next->second;
  }
  // The keys have been counted page by page, so this adds 0 and merely sets the done flag.
  record_progress(job, save, table.name, last, 0, true);
  return CopyEnd::Finished;
}

}  // namespace tarvik::migrate
