/*
 * Opens a store on a folder of its own for each fixture and offers helpers at two levels. Bytes
 * pass through a BlobWriter into a FinishedBlob, which put then hands to put_object; raw and the
 * file checks look beneath those calls at the stored trees and the blob folder. The store is
 * released first, before its files are opened again or the folder is removed.
 */
#pragma once

// A fresh object store in a temporary folder, and the shortest ways to put bytes into it.

#include <atomic>
#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "tarvik-objects/object_store.hpp"

namespace tarvik::objects::testing {

// No tenant, and the right to write; the fourth member stays at its default, so changes by this
// caller leave no events.
inline const ObjectCaller kOwn{std::nullopt, true, true};

struct StoreFixture {
  std::filesystem::path dir;
  std::shared_ptr<ObjectStore> store;

  explicit StoreFixture(std::uint64_t keep = 5) {
    // The counter keeps fixtures of one process apart, the process id those of test programs
    // running side by side.
    static std::atomic<int> n{0};
    dir = std::filesystem::temp_directory_path() /
          ("tarvik-objects-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    reopen(keep);
  }
  ~StoreFixture() {
    store.reset();
    std::filesystem::remove_all(dir);
  }
  void reopen(std::uint64_t keep = 5) {
    store.reset();
    auto s = ObjectStore::open(dir / "db-objects.tarvik", dir / "blobs", keep);
    // The constructor calls this, and a fatal gtest assertion cannot be used there, so a failed
    // open throws.
    if (!s) throw std::runtime_error(s.error().message);
    store = std::move(*s);
  }

  FinishedBlob blob(std::string_view bytes) {
    auto w = BlobWriter::create(*store);
    EXPECT_TRUE(w.has_value());
    EXPECT_TRUE(w->write(bytes).has_value());
    auto f = std::move(*w).finish();
    EXPECT_TRUE(f.has_value());
    return std::move(*f);
  }
  // A blob as uploads hand it over: the operation that records it makes it last.
  FinishedBlob sealed(std::string_view bytes) {
    auto w = BlobWriter::create(*store);
    EXPECT_TRUE(w.has_value());
    EXPECT_TRUE(w->write(bytes).has_value());
    auto f = std::move(*w).seal();
    EXPECT_TRUE(f.has_value());
    return std::move(*f);
  }
  ObjectResult<ObjectInfo> put(const std::string& bucket, const std::string& key, std::string_view bytes,
                               const ObjectCaller& caller = kOwn) {
    return store->put_object(caller, bucket, key, sealed(bytes), "text/plain", {});
  }
  void make_bucket(const std::string& name) { ASSERT_TRUE(store->create_bucket(kOwn, name, false).has_value()); }
  bool blob_file_exists(const std::string& sha) const { return std::filesystem::exists(blob_path(dir / "blobs", sha)); }
  std::size_t tmp_files() const {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir / "blobs" / "tmp")) ++n;
    return n;
  }
  // A failed read and a missing key both come back as nullopt.
  std::optional<std::string> raw(std::string_view tree, std::string_view key) {
    auto snap = store->store().begin_read();
    auto v = snap.get(tree, key);
    return v ? *v : std::nullopt;
  }
};

// The C++ standard fixes this generator's sequence, so the same size and seed give the same bytes
// on every run.
inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

}  // namespace tarvik::objects::testing
