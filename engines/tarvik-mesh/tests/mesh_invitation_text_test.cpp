#include <gtest/gtest.h>

#include "tarvik-mesh/base64.hpp"
#include "tarvik-mesh/state/invitation_text.hpp"

using namespace tarvik::mesh;

namespace {

Invitation invitation() {
  return Invitation{1, "0123456789abcdef", {"h3:7960", "[::1]:7961"}, std::string(64, 'c'), std::string(48, 'a'),
                    "https://h3:7900", 1700000000000, std::nullopt, std::nullopt};
}

// The invitation text of `json`, as another tool might have written it.
std::string text_of(std::string_view json, Base64Alphabet a = Base64Alphabet::url_safe) {
  return "tarvik-join:" + encode_base64_no_pad(json, a);
}

std::string outcome(std::string_view text) {
  auto r = decode_invitation(text);
  return r ? std::string("ok") : r.error();
}

}  // namespace

TEST(MeshInvitationText, RoundTripsThroughOneLine) {
  const std::string text = encode_invitation(invitation());
  ASSERT_TRUE(text.starts_with("tarvik-join:"));
  EXPECT_EQ(text.find_first_of("+/=\n "), std::string::npos) << text;
  EXPECT_EQ(text.substr(12), encode_base64_no_pad(encode_mesh(invitation()), Base64Alphabet::url_safe));
  EXPECT_EQ(decode_invitation(text), invitation());
  // Without bin and arch the JSON inside has neither key.
  EXPECT_EQ(decode_base64_no_pad(text.substr(12), Base64Alphabet::url_safe)->find("\"bin\""), std::string::npos);
  EXPECT_EQ(decode_invitation(" \t\n" + text + "\r\n\xC2\xA0"), invitation());

  Invitation full = invitation();
  full.bin = std::string(64, 'b');
  full.arch = "x86_64";
  EXPECT_EQ(decode_invitation(encode_invitation(full)), full);
}

TEST(MeshInvitationText, Refusals) {
  const std::string json = encode_mesh(invitation());
  const std::string text = encode_invitation(invitation());
  const std::string payload = text.substr(12);
  const std::string kPrefix = "an invitation starts with tarvik-join:";
  const std::string kDamaged = "the invitation is damaged; copy it again";
  // Padding is read as if absent: find a JSON whose Base64 needs some.
  std::string padded = json;
  while (encode_base64_no_pad(padded).size() % 4 == 0) padded += " ";
  const std::size_t pad = 4 - encode_base64_no_pad(padded).size() % 4;

  struct Case {
    std::string text, outcome;
  };
  const Case cases[] = {
      {"TARVIK-JOIN:" + payload, kPrefix},
      {payload, kPrefix},
      {"tarvik-join", kPrefix},
      {"", kPrefix},
      {text_of(padded) + std::string(pad, '='), "ok"},
      {text_of(json + "\n"), "ok"},
      {text_of(json + "x"), kDamaged},
      {text_of(json + "\f"), kDamaged},
      {"tarvik-join:" + payload.substr(0, 20) + "\n" + payload.substr(20), kDamaged},
      {"tarvik-join:" + payload.substr(0, 20) + "=" + payload.substr(20), kDamaged},
      {"tarvik-join:" + payload + "A", kDamaged},  // a length of 4k+1 whatever it was
      {text_of(R"({"v":1,"cluster":"c"})"), kDamaged},
      {text_of("[]"), kDamaged},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.outcome) << c.text;

  // The standard alphabet's "+" and "/" are refused: find a payload that holds them.
  std::string marks = json.substr(0, json.size() - 1) + R"(,"pad":"~~~?>>>"})";
  const std::string standard = text_of(marks, Base64Alphabet::standard);
  ASSERT_NE(standard.find_first_of("+/"), std::string::npos);
  EXPECT_EQ(outcome(standard), kDamaged);
  EXPECT_EQ(outcome(text_of(marks)), "ok");
}

TEST(MeshBase64, IsCanonical) {
  EXPECT_EQ(encode_base64_no_pad("\xfb\xff", Base64Alphabet::standard), "+/8");
  EXPECT_EQ(encode_base64_no_pad("\xfb\xff", Base64Alphabet::url_safe), "-_8");
  EXPECT_EQ(decode_base64_no_pad("-_8", Base64Alphabet::url_safe), "\xfb\xff");
  EXPECT_FALSE(decode_base64_no_pad("-_9", Base64Alphabet::url_safe));  // spare bits set
  EXPECT_FALSE(decode_base64_no_pad("-_8=", Base64Alphabet::url_safe));
  EXPECT_FALSE(decode_base64_no_pad("+/8", Base64Alphabet::url_safe));
  EXPECT_EQ(decode_base64_no_pad(""), "");
}
