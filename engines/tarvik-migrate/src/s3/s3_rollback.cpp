// Rolling an S3 job back: each source bucket made equal to its local bucket again, only the
// objects that differ being sent. A rollback that fails part-way leaves the job cut over, so
// that it can run again; what it already wrote is then found equal.

#include <algorithm>
#include <map>

#include "s3/s3_steps.hpp"
#include "tarvik-migrate/s3_runner.hpp"

namespace tarvik::inline migrate {
namespace {

// The page size is also the end test: a local listing shorter than kPage is taken as the last, so
// a bucket of exactly 1000 objects costs a second, empty listing.
constexpr std::uint64_t kPage = 1000;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Works from one snapshot of the job and returns how many objects were put or deleted at the
// source. For each table it lists the whole source, walks the local bucket against that list, then
// deletes what is left of it.
std::expected<std::uint64_t, std::string> rollback_s3_migration(SharedJob& job, objects::ObjectStore& store,
                                                                const std::string& source_url, const SaveFn& save) {
  const Job snap = snapshot_job(job);
  if (snap.phase != Phase::CutOver)
    return std::unexpected("the migration is " + std::string(phase_display_name(snap.phase)) + ", not cut over");
  auto client = S3Client::open(source_url);
  if (!client) return std::unexpected(client.error());
  const std::string& prefix = client->url().prefix;
  std::uint64_t count = 0;
  for (const TableProgress& table : snap.tables) {
    if (auto made = client->create_bucket(table.name); !made) return std::unexpected(made.error());
    // Holds every source object not yet met in the local bucket, so the whole listing of one
    // bucket sits in memory at a time.
    std::map<std::string, ObjectEntry> source;
    for (std::string after;;) {
      auto page = client->list_objects(table.name, prefix, after);
      if (!page) return std::unexpected(page.error());
      // Without entries `after` would not move, and the same page would be asked for without end.
      if (page->truncated && page->entries.empty())
        return std::unexpected("listing " + table.name + ": a truncated page without entries");
      for (ObjectEntry& e : page->entries) {
        after = e.key;
        // The key is copied first because the entry itself is moved into the map on the next line.
        std::string key = e.key;
        source.emplace(std::move(key), std::move(e));
      }
      if (!page->truncated) break;
    }
    for (std::string after;;) {
      auto page = store.list_objects(own_caller(), table.target, prefix, std::nullopt, after, kPage);
      if (!page) return std::unexpected(page.error().message);
      for (const objects::ObjectInfo& o : page->objects) {
        after = o.key;
        auto it = source.find(o.key);
        const bool same = it != source.end() && it->second.size == o.size && lower(it->second.etag) == lower(o.etag);
        // Taken out even when it differs: put_object writes that key below, and an entry left here
        // would make the last loop delete what was just written.
        if (it != source.end()) source.erase(it);
        if (same) continue;
        if (auto put = client->put_object(table.name, o.key, store, o); !put) return std::unexpected(put.error());
        ++count;
      }
      if (page->objects.size() < kPage) break;
    }
    // Only keys that the local bucket does not hold remain here.
    for (const auto& [key, entry] : source) {
      if (auto gone = client->delete_object(table.name, key); !gone) return std::unexpected(gone.error());
      ++count;
    }
  }
  update_job(job, save, [&](Job& j) {
    j.phase = Phase::RolledBack;
    j.push_log("rolled back: " + std::to_string(count) + " objects written or removed so the source matches Tarvik");
  });
  return count;
}

}  // namespace tarvik::migrate
