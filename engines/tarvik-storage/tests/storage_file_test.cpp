/*
 * Takes whole data files through their life: initialize, reopen with the right, wrong or no master
 * key, and change the master key. The inner blocks let one handle go before the same path is
 * opened again, so later steps see what reached the file and not what a handle held in memory.
 * Refusals are checked by code or message, and those about a particular file name its path.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "storage_test_util.hpp"
#include "tarvik-storage/database_file.hpp"

using namespace tarvik;
using namespace tarvik::core::testing;

namespace {

Key32 key_of(std::uint8_t b) {
  Key32 k;
  k.fill(b);
  return k;
}

}  // namespace

TEST(StorageFile, PlainStoreOpensOnlyWithoutAKey) {
  TempDir dir;
  const std::string p = dir.file("plain.tarvik");
  {
    // With no master key the store gets no cipher, yet it still gets a token secret of 64
    // characters.
    auto db = init_database_file(p, std::nullopt, nullptr).value();
    EXPECT_EQ(db->cipher(), nullptr);
    EXPECT_EQ(read_token_secret(*db).value().size(), 64u);
  }
  auto again = init_database_file(p, std::nullopt, nullptr);
  EXPECT_EQ(again.error().code, "42710");
  EXPECT_EQ(again.error().message, p + " already exists");
  // A key given for a plain file is refused, not ignored, so a caller can't believe that the data
  // is encrypted.
  auto keyed = open_database_file(p, key_of(1), nullptr);
  EXPECT_EQ(keyed.error().code, "22023");
  EXPECT_EQ(keyed.error().message, p + " is not encrypted; do not pass a key file");
  EXPECT_TRUE(open_database_file(p, std::nullopt, nullptr).has_value());
  auto missing = open_database_file(dir.file("none.tarvik"), std::nullopt, nullptr);
  EXPECT_EQ(missing.error().message, "no Tarvik data at " + dir.file("none.tarvik") + "; run `tarvik init` first");
}

// A file cut short (a copy stopped half-way) or one that is not a store: the refusal names it,
// since a data directory holds many such files.
TEST(StorageFile, AFileThatDoesNotOpenIsNamedInTheRefusal) {
  TempDir dir;
  struct Case {
    std::string name, bytes, reason;
  };
  // The first file has 100 bytes and fails on its length. The second has 24576, enough to pass
  // that check, and fails on its content.
  const std::vector<Case> cases = {
      {"short.tarvik", std::string(100, 'x'), "storage error: not a Vellistor file (too short)"},
      {"other.tarvik", std::string(3 * 8192, 'x'), "storage error: not a Vellistor file"},
  };
  for (const Case& c : cases) {
    const std::string p = dir.file(c.name);
    std::ofstream(p, std::ios::binary) << c.bytes;
    auto opened = open_database_file(p, std::nullopt, nullptr);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().code, "58030") << c.name;
    // Compares only the start, so the storage layer may add detail after the reason.
    EXPECT_TRUE(opened.error().message.starts_with(p + ": " + c.reason)) << opened.error().message;
  }
}

TEST(StorageFile, EncryptedStoreNeedsItsMasterKeyAndSealsItsSecret) {
  TempDir dir;
  const std::string p = dir.file("enc.tarvik");
  std::string secret;
  {
    auto db = init_database_file(p, key_of(1), nullptr).value();
    ASSERT_NE(db->cipher(), nullptr);
    secret = read_token_secret(*db).value();
    EXPECT_EQ(secret.size(), 64u);
    // Reads the stored bytes without opening them: 64 characters of secret and 28 bytes of sealing
    // make 92.
    auto raw = db->begin_snapshot().value().get_meta("token_secret").value().value();
    EXPECT_EQ(raw.size(), 64u + 28u);  // sealed, never in clear
    // This row is written under the first master key and read again at the end under the third, to
    // show that a rewrap leaves existing data readable.
    StorageTx w = begin_store_write(db->store(), db->cipher()).value();
    ASSERT_TRUE(w.put_data("r1", "row"));
    ASSERT_TRUE(std::move(w).commit());
  }
  EXPECT_EQ(open_database_file(p, std::nullopt, nullptr).error().message, p + " is encrypted; pass its master key file");
  auto wrong = open_database_file(p, key_of(2), nullptr);
  EXPECT_EQ(wrong.error().code, "28000");
  EXPECT_EQ(wrong.error().message, "the master key does not match " + p);
  {
    auto db = open_database_file(p, key_of(1), nullptr).value();
    EXPECT_EQ(read_token_secret(*db).value(), secret);
    // The new master key comes first and the current one second.
    ASSERT_TRUE(rewrap_data_key(*db, key_of(3), key_of(1)));
    // Again, as a rotation run a second time does: already done, so nothing to do.
    EXPECT_TRUE(rewrap_data_key(*db, key_of(3), key_of(1)));
    // Key 3 is now the current one. Key 1 no longer matches, and key 4 is not already in place as
    // key 3 was in the repeated call, so this is an error.
    auto twice = rewrap_data_key(*db, key_of(4), key_of(1));
    EXPECT_EQ(twice.error().code, "28000");
    EXPECT_EQ(twice.error().message, "the current master key does not match");
  }
  EXPECT_EQ(open_database_file(p, key_of(1), nullptr).error().code, "28000");
  auto db = open_database_file(p, key_of(3), nullptr).value();
  EXPECT_EQ(db->begin_snapshot().value().get_data("r1").value(), "row");
  EXPECT_EQ(read_token_secret(*db).value(), secret);
}

TEST(StorageFile, ForeignAndUninitializedFilesAreRefused) {
  TempDir dir;
  const std::string p = dir.file("bare.tarvik");
  { auto s = vellistor::Store::create_path(p).value(); }
  // The file is a valid store and gets past the storage layer, but it was never initialized as a
  // data file, which is a separate refusal.
  auto bare = open_database_file(p, std::nullopt, nullptr);
  EXPECT_EQ(bare.error().message, p + " is not an initialized Tarvik data file");
  auto plain = init_database_file(dir.file("plain.tarvik"), std::nullopt, nullptr).value();
  auto rewrap = rewrap_data_key(*plain, key_of(1), key_of(2));
  EXPECT_EQ(rewrap.error().message, "this data file is not encrypted");
}
