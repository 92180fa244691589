// Many callers putting, overwriting, copying, reading and deleting the same few keys, whose
// contents share blob files and folders: every answer is the operation's own (never a storage
// failure left by another caller), and afterwards every record's bytes are there and nothing
// unnamed is left on disk.

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "object_fixture.hpp"

namespace tarvik::objects {
namespace {

using testing::kOwn;

// Twelve threads follow a fixed schedule computed from thread number and step, all on one store.
// How they interleave differs from run to run, so the checks accept each legal outcome and compare
// with the set of contents, not with one expected value.
TEST(ConcurrentWrites, SameKeysAndContentsFromManyThreads) {
  testing::StoreFixture f(1);
  f.make_bucket("race");
  const std::vector<std::string> contents = {"alpha", "beta", "gamma", testing::random_bytes(70000, 1),
                                           testing::random_bytes(1536 * 1024, 2)};
  constexpr int kThreads = 12;
  constexpr int kOps = 40;
  // One deadline for all threads, tested before each operation: a slow machine does fewer steps,
  // and an operation already begun is finished.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // One slot per thread, made before the threads start, so no lock is needed; an empty text means
  // no failure.
  std::vector<std::string> failures(kThreads);

  auto worker = [&](int t) {
    for (int i = 0; i < kOps && std::chrono::steady_clock::now() < deadline; ++i) {
      const std::string key = "k" + std::to_string((t + i) % 3);
      const std::string& bytes = contents[static_cast<std::size_t>(t * 7 + i) % contents.size()];
      std::string what;
      std::optional<ObjectError> error;
      // Steps of 3 modulo 5 reach every case within five rounds: thread 0 goes 0, 3, 1, 4, 2, that
      // is put, read, put, copy, delete.
      switch ((t + i * 3) % 5) {
        case 0:
        case 1: {
          what = "put";
          if (auto p = f.put("race", key, bytes); !p) error = p.error();
          break;
        }
        case 2: {
          what = "delete";
          // Deleting a missing key is a success holding false, so an error here is a real failure.
          if (auto d = f.store->delete_object(kOwn, "race", key); !d) error = d.error();
          break;
        }
        case 3: {
          what = "read";
          auto r = f.store->read_object(kOwn, "race", key);
          // Another thread may have just deleted the key, so NoSuchKey is a fair answer; a mix of
          // two puts is not.
          if (!r && r.error().code != "NoSuchKey") error = r.error();
          else if (r && std::find(contents.begin(), contents.end(), r->second) == contents.end())
            error = ObjectError::internal("read bytes of no put");
          break;
        }
        default: {
          what = "copy";
          auto source = f.store->get_object(kOwn, "race", key, std::nullopt);
          if (!source) {
            if (source.error().code != "NoSuchKey") error = source.error();
            break;
          }
          // Between the lookup and this call another thread may replace or delete the source; no
          // error code is excused here, unlike in the lookup.
          auto blob = f.store->copy_blob(*source, std::nullopt);
          if (!blob) error = blob.error();
          else if (auto p = f.store->put_object(kOwn, "race", "copy" + std::to_string(t % 2), std::move(*blob), "t", {}); !p)
            error = p.error();
        }
      }
      if (error) {
        failures[static_cast<std::size_t>(t)] = what + " " + key + ": " + error->message;
        return;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[static_cast<std::size_t>(t)], "") << "thread " << t;

  // Whatever is left reads back whole; once it is deleted no blob file is left.
  std::set<std::string> digests;
  for (const std::string key : {"k0", "k1", "k2", "copy0", "copy1"}) {
    auto r = f.store->read_object(kOwn, "race", key);
    if (!r) {
      EXPECT_EQ(r.error().code, "NoSuchKey") << key;
      continue;
    }
    EXPECT_NE(std::find(contents.begin(), contents.end(), r->second), contents.end()) << key;
    ASSERT_TRUE(f.store->delete_object(kOwn, "race", key));
  }
  ASSERT_TRUE(f.store->sweep_unreferenced());
  EXPECT_EQ(f.tmp_files(), 0u);
  for (const auto& c : contents) {
    // Storing a content once more is the way to learn its digest; the probe is discarded because
    // the check below wants no file, its own included.
    FinishedBlob probe = f.blob(c);
    digests.insert(probe.sha256);
    f.store->discard_blob(std::move(probe));
  }
  for (const auto& d : digests) EXPECT_FALSE(f.blob_file_exists(d)) << d;
}

}  // namespace
}  // namespace tarvik::objects
