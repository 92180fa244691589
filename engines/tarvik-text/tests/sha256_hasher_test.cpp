#include "tarvik-text/sha256_hasher.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarvik-text/bytes.hpp"
#include "tarvik-text/sha256.hpp"

namespace tarvik::inline text {
namespace {

std::string hex(const Sha256::Digest& d) {
  return lower_hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

struct Vector {
  std::string message;
  std::string digest;
};

// The published test vectors: the empty message, one block, two blocks, and a million bytes.
const std::vector<Vector>& vectors() {
  static const std::vector<Vector> v = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  return v;
}

// Whole, in parts cut anywhere, and on one hasher reused after each finish: the same digest,
// and the one-shot form's.
TEST(Sha256Hasher, KnownVectorsWholeInPartsAndReused) {
  Sha256 reused;
  for (const auto& [message, digest] : vectors()) {
    SCOPED_TRACE(message.substr(0, 16));
    reused.update(message);
    EXPECT_EQ(hex(reused.finish()), digest);
    EXPECT_EQ(sha256_hex(message), digest);
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, message.size() / 2, message.size()}) {
      if (cut > message.size()) continue;
      Sha256 parts;
      parts.update(std::string_view(message).substr(0, cut));
      parts.update({});
      parts.update(std::string_view(message).substr(cut));
      EXPECT_EQ(hex(parts.finish()), digest) << "cut at " << cut;
    }
  }
  // Finishing with nothing given since gives the empty message's digest.
  EXPECT_EQ(hex(reused.finish()), vectors()[0].digest);
}

}  // namespace
}  // namespace tarvik::text
