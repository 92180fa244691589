#pragma once

// A fresh directory per test for the shares' files, and layouts built slot by slot.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tarvik-spread/spread_store.hpp"

namespace tarvik::spread::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarvik-spread-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::shared_ptr<SpreadStore> open_share(const std::string& path) {
  auto s = SpreadStore::open(path);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
  return s ? *s : nullptr;
}

// 256 slots, every byte `fill`, then the listed slots set to 1.
inline std::vector<std::uint8_t> slots_with(std::uint8_t fill, std::initializer_list<std::size_t> ones = {}) {
  std::vector<std::uint8_t> v(kSlotCount, fill);
  for (auto s : ones) v[s] = 1;
  return v;
}

// Keys of tree "data" whose slot is known: byte 1 of their SHA-256 digest.
inline const std::string kSlot0Key = "k95";
inline const std::string kSlot1Key = "k389";
inline const std::string kSlot2Key = "k29";
inline const std::string kSlot255Key = "k154";

}  // namespace tarvik::spread::testing
