// The check before a cut-over: every object of every bucket, by size and ETag (or by the
// SHA-256 of its bytes where the ETag is no digest of them), and the histories of buckets
// that keep versions.

#include <algorithm>
#include <chrono>
#include <map>

#include "s3/s3_steps.hpp"

namespace tarvik::inline migrate {
namespace {

constexpr std::uint64_t kPage = 1000;
// Limits the sample texts kept per bucket; the count of differences is not limited.
constexpr std::size_t kExamples = 10;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct DiffTally {
  std::int64_t count = 0;
  std::vector<std::string> texts;
  void add(std::string text) {
    ++count;
    if (texts.size() < kExamples) texts.push_back(std::move(text));
  }
};

}  // namespace

// Works bucket by bucket: the local listing is loaded into a map, the source listing is streamed
// against it, and what remains in the map exists only locally. Buckets with versioning on get a
// second comparison of their histories. Differences are tallied in the result and do not stop the
// run, whereas a listing or digest that cannot be read ends it with an error, so a returned result
// with ok false means the two sides were compared and differ.
S3Result<Verification> verify_s3(const std::vector<BucketPair>& pairs, S3Client& client,
                                 objects::ObjectStore& store) {
  const auto start = std::chrono::steady_clock::now();
  const std::string& prefix = client.url().prefix;
  Verification out;
  for (const BucketPair& pair : pairs) {
    TableCheck check;
    check.name = pair.name;
    DiffTally diff;

    // Holds the whole local listing under the prefix in memory, so its size grows with the number
    // of objects in the bucket.
    std::map<std::string, objects::ObjectInfo> local;
    for (std::string after;;) {
      auto page = store.list_objects(own_caller(), pair.target, prefix, std::nullopt, after, kPage);
      if (!page) return std::unexpected(page.error().message);
      check.targetRows += static_cast<std::int64_t>(page->objects.size());
      const bool more = page->objects.size() >= kPage;
      // Copied before the loop below moves the entries, and their keys with them, out of the page.
      if (!page->objects.empty()) after = page->objects.back().key;
      for (auto& o : page->objects) {
        std::string key = o.key;
        local.emplace(std::move(key), std::move(o));
      }
      if (!more) break;
    }

    for (std::string after;;) {
      auto page = client.list_objects(pair.name, prefix, after);
      if (!page) return std::unexpected(page.error());
      // With no entries the resume key would stay the same, and the loop would ask for the same
      // page again.
      if (page->truncated && page->entries.empty())
        return std::unexpected("listing " + pair.name + ": a truncated page without entries");
      for (const ObjectEntry& e : page->entries) {
        ++check.sourceRows;
        ++check.compared;
        auto it = local.find(e.key);
        if (it == local.end()) {
          diff.add(e.key + " is missing");
          continue;
        }
        // Taken out before the erase destroys the node. The erase is what makes the leftovers mean
        // "local only".
        const objects::ObjectInfo mine = std::move(it->second);
        local.erase(it);
        if (mine.size != e.size) {
          diff.add(e.key + " differs in size");
        } else if (e.etag.find('-') != std::string::npos) {
          // A "-" marks the ETag of a multipart upload, which is not an MD5 of the whole content,
          // so the SHA-256 digests decide. The size test comes first and spares this request when
          // the sizes already differ.
          auto digest = client.object_sha256(pair.name, e.key);
          if (!digest) return std::unexpected(digest.error());
          if (*digest != mine.sha256) diff.add(e.key + " differs");
        } else if (lower(e.etag) != lower(mine.etag)) {
          diff.add(e.key + " differs");
        }
      }
      if (!page->entries.empty()) after = page->entries.back().key;
      if (!page->truncated) break;
    }
    for (const auto& [key, info] : local) diff.add(key + " exists only in Tarvik");

    if (auto versioned = client.versioning_on(pair.name); versioned && *versioned) {
      std::map<std::string, std::vector<VersionEntry>> versions;
      std::string key_marker, version_marker;
      for (;;) {
        auto page = client.list_versions(pair.name, prefix, key_marker, version_marker);
        if (!page) return std::unexpected(page.error());
        // The map lookup by v.key happens before push_back moves v, so the key is still intact
        // when it is used.
        for (VersionEntry& v : page->entries) versions[v.key].push_back(std::move(v));
        if (!page->next) break;
        // Markers equal to the ones just sent would fetch the same page for ever.
        if (page->next->first == key_marker && page->next->second == version_marker)
          return std::unexpected("listing " + pair.name + "'s versions: the markers do not move");
        key_marker = page->next->first;
        version_marker = page->next->second;
      }
      for (auto& [key, list] : versions) {
        sort_versions_latest_first(list);
        // A key whose latest version is a delete marker is absent from the current listing, so the
        // first comparison has already covered it.
        if (list.empty() || list.front().is_delete_marker) continue;
        std::vector<std::string> expected;
        for (const VersionEntry& v : list) {
          // Delete markers are passed over without using up a place. With three versions kept, the
          // list v5, marker, v4, v3, v2 gives v5, v4, v3.
          if (expected.size() >= store.keep_versions()) break;
          if (!v.is_delete_marker) expected.push_back(lower(v.etag));
        }
        std::vector<std::string> mine;
        // The current version goes first and then the previous ones in stored order. The vectors
        // are compared position by position, so the previous ids have to run from latest to
        // oldest. An object with no local copy leaves this list empty.
        if (auto current = store.get_object(own_caller(), pair.target, key, std::nullopt)) {
          mine.push_back(lower(current->etag));
          for (const std::string& id : current->previous)
            if (auto older = store.get_object(own_caller(), pair.target, key, id)) mine.push_back(lower(older->etag));
        }
        if (expected != mine)
          diff.add(key + ": " + std::to_string(expected.size()) + " versions at the source, " +
                   std::to_string(mine.size()) + " in Tarvik");
      }
    }
    check.mismatched = diff.count;
    check.examples = std::move(diff.texts);
    out.tables.push_back(std::move(check));
  }
  // True for an empty list of pairs, as no table then has a mismatch.
  out.ok = std::all_of(out.tables.begin(), out.tables.end(), [](const TableCheck& t) { return t.mismatched == 0; });
  out.at = now_rfc3339();
  // Measured on the steady clock, so a change of the system time during the run does not distort
  // it.
  out.ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  return out;
}

}  // namespace tarvik::migrate
