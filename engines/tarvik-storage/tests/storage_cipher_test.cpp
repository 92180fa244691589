/*
 * Checks two parts of the storage engine's encryption: sealing single values and reading or
 * creating master key files. A sealed value opens only with the cipher key and the associated
 * string it was sealed with. Key files live in a temporary directory that disappears with its
 * object, and each refusal is compared by its code, often by its full message, so the wording is
 * part of what these tests hold fixed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tarvik-storage/value_cipher.hpp"

using namespace tarvik;
namespace fs = std::filesystem;

namespace {

// Repeats b over the whole key, so keys made from two different numbers differ in each byte.
Key32 key_of(std::uint8_t b) {
  Key32 k;
  k.fill(b);
  return k;
}

struct TempDir {
  fs::path path;
  TempDir() {
    // The process id and the object's own address form the name, so test processes running side by
    // side, or two live objects, get separate directories.
    path = fs::temp_directory_path() / ("tarvik-cipher-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

}  // namespace

TEST(StorageCipher, SealOpensUnderSameKeyAndAadOnly) {
  ValueCipher c(key_of(1)), other(key_of(2));
  for (std::string plain : {std::string(), std::string("row"), std::string(5000, 'x')}) {
    std::string s = c.seal(plain, "rkey");
    // Sealing adds 28 bytes whatever the length: 0 becomes 28, 3 becomes 31 and 5000 becomes 5028.
    ASSERT_EQ(s.size(), plain.size() + 28);
    EXPECT_EQ(c.open(s, "rkey").value(), plain);
    // The same value under another key in its tree, or another cipher key, must not open.
    EXPECT_EQ(c.open(s, "rkez").error().message,
              "an encrypted value failed authentication: wrong key or damaged data");
    EXPECT_EQ(other.open(s, "rkey").error().code, "58030");
    std::string flipped = s;
    // Flips one bit in the middle byte, index 14 of 28 for the empty value and 2514 of 5028 for
    // the long one, so damage must be noticed even when there is no content to damage.
    flipped[s.size() / 2] ^= 1;
    EXPECT_FALSE(c.open(flipped, "rkey").has_value());
  }
  // Fresh nonce per seal.
  EXPECT_NE(c.seal("same", "k"), c.seal("same", "k"));
}

TEST(StorageCipher, ShortInputsAreTruncatedOrFailTag) {
  ValueCipher c(key_of(7));
  // 27 bytes is one less than an empty value seals to, so it is refused by length. 28 bytes passes
  // that check and fails authentication instead, with another message.
  auto e27 = c.open(std::string(27, '\0'), "");
  EXPECT_EQ(e27.error().code, "58030");
  EXPECT_EQ(e27.error().message, "an encrypted value is truncated");
  auto e28 = c.open(std::string(28, '\0'), "");
  EXPECT_EQ(e28.error().message,
            "an encrypted value failed authentication: wrong key or damaged data");
}

TEST(StorageCipher, KeyFileReadingAcceptsCaseAndSpaceOnly) {
  TempDir dir;
  const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  std::string upper = hex;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string content;
    bool ok;
  } cases[] = {
      {hex, true},
      {upper, true},
      {"  " + hex + "\n  \t", true},
      {"\u00a0" + hex + "\u3000", true},
      {hex.substr(0, 62), false},
      {hex + "00", false},
      {hex.substr(0, 63) + "g", false},
      {hex.substr(0, 32) + " " + hex.substr(32), false},
  };
  for (const auto& c : cases) {
    fs::path p = dir.path / "k";
    // The temporary stream closes at the end of the statement, so the content is written out
    // before read_key_file opens the path. Opening it again for the next case truncates the old
    // content.
    std::ofstream(p, std::ios::binary) << c.content;
    auto r = read_key_file(p);
    // Stops the test on a mismatch, because the branches below read either the key or the error
    // and need r to hold that one.
    ASSERT_EQ(r.has_value(), c.ok) << c.content;
    if (c.ok) {
      EXPECT_EQ(r->at(0), 0x00);
      // Two digits make one byte: digits 10 and 11 of the text are "55", which is byte 5.
      EXPECT_EQ(r->at(5), 0x55);
      EXPECT_EQ(r->at(31), 0xff);
    } else {
      EXPECT_EQ(r.error().code, "22023");
      EXPECT_EQ(r.error().message, "key file " + p.string() + " must hold 64 hex characters");
    }
  }
  auto missing = read_key_file(dir.path / "none");
  EXPECT_EQ(missing.error().code, "58030");
  EXPECT_TRUE(missing.error().message.starts_with("cannot read key file " +
                                                  (dir.path / "none").string() + ": "));
  // A directory opens for reading but yields no bytes: it is unreadable, not a key of the
  // wrong length.
  auto folder = read_key_file(dir.path);
  EXPECT_EQ(folder.error().code, "58030");
  EXPECT_EQ(folder.error().message, "cannot read key file " + dir.path.string() + ": Is a directory");
}

TEST(StorageCipher, CreatedKeyFileReadsBackAndIsNeverOverwritten) {
  TempDir dir;
  fs::path p = dir.path / "master.key";
  auto made = create_key_file(p);
  ASSERT_TRUE(made.has_value());
  std::ifstream in(p);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // 64 hex digits and a newline. The read below works because surrounding white space is ignored.
  EXPECT_EQ(text.size(), 65u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(read_key_file(p).value(), *made);
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::group_all, fs::perms::none);

  auto again = create_key_file(p);
  EXPECT_EQ(again.error().code, "42710");
  EXPECT_EQ(again.error().message, p.string() + " already exists");
  // The refused second call must leave the first key in place, since data sealed under a lost key
  // could not be opened again.
  EXPECT_EQ(read_key_file(p).value(), *made);
}
