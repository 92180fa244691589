/*
 * Gives each test a StreamLog on a new file and deletes it afterwards. rec() and put() shorten
 * appends, and reopen() drops the log and loads the same file again.
 */
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tarvik-stream/log.hpp"
#include "test_bytes.hpp"

namespace tarvik::stream::testing {

// A fresh stream file in its own temporary directory.
struct LogFixture : ::testing::Test {
  std::filesystem::path dir;
  std::shared_ptr<StreamLog> log;

  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's directories.
    dir = std::filesystem::temp_directory_path() /
          ("tarvik-stream-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto opened = StreamLog::open((dir / "db-streams.tarvik").string());
    ASSERT_TRUE(opened) << opened.error().fmt();
    log = *opened;
  }
  void TearDown() override {
    log.reset();
    std::filesystem::remove_all(dir);
  }
  void reopen() {
    // Released before opening, so the fixture does not hold the file twice.
    log.reset();
    auto opened = StreamLog::open((dir / "db-streams.tarvik").string());
    ASSERT_TRUE(opened) << opened.error().fmt();
    log = *opened;
  }

  static NewRecord rec(std::string key, std::string value, std::optional<std::int64_t> ts = std::nullopt) {
    NewRecord r;
    // The key is set even when empty; use a plain NewRecord for a null key.
    r.key = bytes(key);
    r.value = bytes(value);
    r.timestamp = ts;
    return r;
  }
  std::int64_t put(const std::string& topic, std::uint32_t p, std::vector<NewRecord> rs) {
    auto r = log->append(topic, p, std::move(rs), std::nullopt, false);
    EXPECT_TRUE(r) << r.error().fmt();
    // A failed append yields -1, which is no valid offset.
    return r ? r->base_offset : -1;
  }
};

}  // namespace tarvik::stream::testing
