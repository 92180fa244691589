/*
 * Checks the pure credential code: digests, signed tokens, the authorization header, run-as rules,
 * password hashing and text encodings. Time is passed in as a plain number, so expiry is tested
 * without waiting or reading a clock. Tokens are followed from both ends: one test issues and
 * verifies them, another signs faulty payloads by hand, and a third decides which claims a key may
 * hand out. Refusals are compared by their exact code or message, so rewording one in the server
 * means changing it here as well.
 */
#include <gtest/gtest.h>

#include <argon2.h>

#include <vector>

#include "access/credentials.hpp"
#include "access/crypto.hpp"
#include "access/passwords.hpp"
#include "runtime/text.hpp"
#include "access/tokens.hpp"

namespace {

using namespace tarvik::server;

const std::string secret(64, 'a');

// Every claim but the expiry is fixed, so tokens from two calls differ only through exp.
Claims sample_claims(std::uint64_t exp) { return Claims{"key_0123456789abcdef", "shop", "reader", std::nullopt, "u1", exp}; }

// Known answers, each digest twice and in turn with another key or text, so that a context
// kept between calls never carries one call's key or bytes into the next.
TEST(Digests, KnownAnswersInAnyOrder) {
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(hex_string(hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(hex_string(hmac_sha256("key", fox)), "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
    EXPECT_EQ(hex_string(hmac_sha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  }
}

// A token is the prefix, the encoded JSON claims, a dot and the encoded MAC. Member order in the
// JSON is fixed, and an absent tenant is written as null.
TEST(SignedTokens, FormAndRoundTrip) {
  Claims c = sample_claims(1000);
  std::string t = issue_token(secret, c);
  ASSERT_TRUE(t.starts_with("tt_"));
  auto dot = t.find('.');
  EXPECT_EQ(base64url_decode(t.substr(3, dot - 3)),
            R"({"kid":"key_0123456789abcdef","db":"shop","role":"reader","tenant":null,"uid":"u1","exp":1000})");
  // 32 MAC bytes are 256 bits; at six bits a character without padding that makes 43 characters.
  EXPECT_EQ(t.size() - dot - 1, 43u);
  EXPECT_EQ(issue_token(secret, c), t);  // the same claims give the same text
  EXPECT_EQ(verify_token(secret, t, 999), c);
  EXPECT_FALSE(verify_token(secret, t, 1000));  // expired at exp itself
  // The time is far below the expiry, so only the other secret can cause the refusal.
  EXPECT_FALSE(verify_token(std::string(64, 'b'), t, 10));
}

TEST(SignedTokens, EveryFaultIsTheSameRefusal) {
  std::string t = issue_token(secret, sample_claims(1000));
  auto dot = t.find('.');
  std::string changed_payload = t;
  // Index 5 lies in the payload, just past the three-character prefix. Choosing between two
  // letters makes sure the character really changes.
  changed_payload[5] = changed_payload[5] == 'A' ? 'B' : 'A';
  // The MAC covers the encoded payload text, not the decoded JSON. Signing bad claims correctly
  // gets them past the signature check, so the claims themselves must cause the refusal.
  auto sign = [](const std::string& payload) {
    Digest mac = hmac_sha256(secret, payload);
    return "tt_" + payload + "." + base64url_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), 32));
  };
  const std::string cases[] = {
      "tt_",
      "tt_abc",
      t.substr(3),
      changed_payload,
      t + "=",
      t.substr(0, t.size() - 2),        // 31 bytes and a bit
      t + "AAA",                        // 33 bytes and a bit
      sign(base64url_encode(R"({"kid":"k","role":"r","exp":"1000"})")),  // exp as a string
      sign(base64url_encode(R"({"kid":"k","role":"r"})")),              // exp missing
      sign(base64url_encode(R"({"kid":"k","role":"r","exp":-1})")),
      sign(base64url_encode(R"({"kid":"k","role":"r","exp":10.5})")),
      sign(base64url_encode(R"({"kid":"k","kid":"k","role":"r","exp":1000})")),
  };
  // The time is 10, well before the expiry of 1000, so lateness does not hide the fault in the
  // rows that carry it. One code and one message for all of them keep the caller from learning
  // which check failed.
  for (const std::string& c : cases) {
    auto r = verify_token(secret, c, 10);
    ASSERT_FALSE(r.has_value()) << c;
    EXPECT_EQ(r.error().code, "28000");
    EXPECT_EQ(r.error().message, "invalid or expired token");
  }
  (void)dot;
  // A signed extra member is accepted.
  auto extra = verify_token(secret, sign(base64url_encode(R"({"kid":"k","role":"r","exp":1000,"x":[1]})")), 10);
  ASSERT_TRUE(extra.has_value());
  // A payload without a database is accepted, and the claim stays empty instead of becoming an
  // empty name.
  EXPECT_EQ(extra->db, std::nullopt);
}

// A request gives role, tenant, user and lifetime in that order, and an empty brace leaves one
// out. A key that is not admin may hand on only its own role and tenant, while an admin key may
// choose both, except for the admin role. Lifetimes of 30 and 3600 seconds are both still allowed.
TEST(SignedTokens, IssuingRules) {
  IssuingKey reader{"key_1", "reader", std::nullopt, false};
  IssuingKey admin{"key_2", "admin", std::nullopt, true};
  IssuingKey alice{"key_3", "reader", std::nullopt, false, "alice"};
  struct Case {
    IssuingKey key;
    TokenRequest req;
    std::string error;  // empty: issued
  };
  const Case cases[] = {
      {admin, {"admin", {}, {}, {}}, "tokens cannot carry the admin role"},
      {admin, {"Reader", {}, {}, {}}, "tokens cannot carry the admin role"},
      {reader, {"writer", {}, {}, {}}, "a key can only issue tokens for its own role"},
      {reader, {"reader", "t1", {}, {}}, "a key can only issue tokens for its own tenant"},
      {reader, {"reader", {}, "", {}}, "userId must be 1\u2013200 characters"},
      {reader, {"reader", {}, std::string(201, 'u'), {}}, "userId must be 1\u2013200 characters"},
      {reader, {"reader", {}, {}, 29}, "ttlSeconds must be between 30 and 3600"},
      {reader, {"reader", {}, {}, 3601}, "ttlSeconds must be between 30 and 3600"},
      {reader, {"reader", {}, std::string(200, 'u'), 30}, ""},
      {reader, {"reader", {}, {}, 3600}, ""},
      {admin, {"writer", "t9", {}, {}}, ""},
      {alice, {"reader", {}, "bob", {}}, "a key can only issue tokens for its own user"},
      {alice, {"reader", {}, "alice", {}}, ""},
  };
  for (const Case& c : cases) {
    auto r = token_claims_for(c.key, "shop", c.req, 1000);
    if (c.error.empty()) {
      // The message is evaluated only when the check fails, so error() is not called on a result
      // that holds claims.
      EXPECT_TRUE(r.has_value()) << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  auto by_admin = token_claims_for(admin, "shop", {"writer", "t9", "u", std::nullopt}, 1000);
  // Without a requested lifetime the token lasts 900 seconds: 1000 + 900 = 1900.
  EXPECT_EQ(*by_admin, (Claims{"key_2", "shop", "writer", "t9", "u", 1900}));
  // A key bound to a user hands on that user even when the request names none.
  auto by_alice = token_claims_for(alice, "shop", {"reader", {}, {}, {}}, 1000);
  EXPECT_EQ(*by_alice, (Claims{"key_3", "shop", "reader", std::nullopt, "alice", 1900}));
}

// For Bearer the scheme word is matched by case, blanks around the credential are dropped, and
// bytes outside ASCII are refused. For Basic the credential is the password, everything after the
// first colon, so ":tk:a" yields "tk:a". An empty password yields an empty credential, which is
// not the same as none.
TEST(Authorization, HeaderForms) {
  auto basic = [](std::string_view text) { return "Basic " + std::string(text); };
  struct Case {
    std::string value;
    std::optional<std::string> credential;
  };
  const Case cases[] = {
      {"Bearer tk_abc", "tk_abc"},
      {"Bearer    tk_abc  ", "tk_abc"},
      {"bearer tk_abc", std::nullopt},
      {"Bearer       ", std::nullopt},  // trimmed to the bare scheme word
      {"Bearer tk_\xc3\xa9", std::nullopt},
      {basic("dXNlcjp0a19hYmM="), "tk_abc"},  // user:tk_abc
      {basic("OnRrOmE="), "tk:a"},            // :tk:a
      {basic("dXNlcjo="), ""},                // user:
      {basic("dXNlcg=="), std::nullopt},      // no colon
      {basic("dXNlcjp0a19hYmM"), std::nullopt},  // padding missing
      {"Token tk_abc", std::nullopt},
  };
  for (const Case& c : cases) {
    http::fields h;
    h.set(http::field::authorization, c.value);
    EXPECT_EQ(parse_authorization(h), c.credential) << c.value;
  }
  EXPECT_EQ(parse_authorization(http::fields{}), std::nullopt);
}

TEST(RunAsRules, WhoAndWhich) {
  EXPECT_TRUE(valid_role_name("_r2"));
  EXPECT_FALSE(valid_role_name("2r"));
  EXPECT_FALSE(valid_role_name(std::string(64, 'a')));
  EXPECT_FALSE(read_run_as_header("{}"));
  auto ok = read_run_as_header(R"({"role":"viewer","tenant":"","userId":"u7"})");
  ASSERT_TRUE(ok);
  // Of the flag combinations tried here, only true, false, true passes; each line below that turns
  // one flag gets a refusal.
  auto id = check_run_as(true, false, true, *ok);
  ASSERT_TRUE(id);
  // An empty tenant in the header means no tenant.
  EXPECT_EQ(id->tenant, std::nullopt);
  EXPECT_EQ(id->user_id, "u7");
  EXPECT_EQ(check_run_as(false, false, true, *ok).error().message, "this needs an admin key");
  EXPECT_EQ(check_run_as(true, true, true, *ok).error().code, "42501");
  EXPECT_EQ(check_run_as(true, false, false, *ok).error().code, "42501");  // a token is neither
  // An upper-case letter makes the name malformed, while "admin" on the next line is well formed
  // and refused for what it names.
  EXPECT_EQ(check_run_as(true, false, true, RunAs{"Admin", {}, {}}).error().code, "22023");
  EXPECT_EQ(check_run_as(true, false, true, RunAs{"admin", {}, {}}).error().message,
            "run as a non-admin role: lowercase letters, digits and underscores");
}

TEST(Passwords, HashAndVerify) {
  auto a = hash_password("correct horse battery");
  auto b = hash_password("correct horse battery");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *a;
  // The same password hashes differently each time because of the salt, so hashes cannot be
  // compared as text; verification has to read the salt from the stored string.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(verify_password("correct horse battery", *a));
  EXPECT_FALSE(verify_password("correct horse batterY", *a));
  // Text that is no hash gives false rather than an error.
  EXPECT_FALSE(verify_password("x", "not a phc string"));
  EXPECT_FALSE(verify_password("x", ""));
  // Other parameters written in the string are honoured.
  std::string other(128, '\0');
  // One pass over 1024 KiB in one lane, unlike the server's own settings. The encoded text with
  // its closing zero takes 97 bytes, so the 128-byte buffer is enough.
  argon2id_hash_encoded(1, 1024, 1, "pw", 2, "0123456789abcdef", 16, 32, other.data(), other.size());
  // c_str() ends the text at its first zero; passing the string itself would include the unused
  // rest of the buffer.
  EXPECT_TRUE(verify_password("pw", other.c_str()));
  // The decoy is a genuine hash that its password opens, not a malformed string that would just
  // give false.
  EXPECT_TRUE(verify_password("decoy-password-1234", decoy_password_hash()));
}

TEST(Passwords, Rules) {
  std::string four_byte = "\xF0\x9F\x98\x80";
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  EXPECT_EQ(check_password_rule(std::string(11, 'a')).error().message, "passwords need at least 12 characters");
  EXPECT_TRUE(check_password_rule(std::string(12, 'a')));
  EXPECT_TRUE(check_password_rule(repeat(four_byte, 12)));
  EXPECT_TRUE(check_password_rule(std::string(1024, 'a')));
  EXPECT_EQ(check_password_rule(std::string(1025, 'a')).error().message, "password is too long");
  // The upper limit counts bytes: 300 characters of four bytes are 1200, over the 1024 allowed.
  EXPECT_EQ(check_password_rule(repeat(four_byte, 300)).error().message, "password is too long");

  EXPECT_EQ(normalize_email("  Ann.Lee@Example.COM \t"), "ann.lee@example.com");
  // Lower-casing reaches beyond ASCII, here from É to é.
  EXPECT_EQ(normalize_email("\xC3\x89MILE@x.fr"), "\xC3\xA9mile@x.fr");
  EXPECT_TRUE(normalize_email("a@b@c.d"));
  // The row with bytes E2 80 83 hides a Unicode space in the domain. The last one is well formed
  // but 255 characters long, so its length is what refuses it.
  for (std::string bad : std::vector<std::string>{"nobody", "@x.com", "a@", "a@example", "a@.example.com", "a@example.com.", "a b@x.com",
                          "a@x\xE2\x80\x83y.com", std::string(250, 'a') + "@x.co"}) {
    auto r = normalize_email(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, "22023");
    EXPECT_EQ(r.error().message, "enter a valid email address");
  }
}

TEST(TextForms, HexAndBase64) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0};
  EXPECT_EQ(hex_string(bytes), "000fa0");
  // The second argument caps the number of bytes shown; the 9 below exceeds the three there are
  // and shows just those.
  EXPECT_EQ(hex_string(bytes, 2), "000f");
  EXPECT_EQ(hex_string(bytes, 9), "000fa0");
  EXPECT_EQ(hex_string(std::span<const std::uint8_t>()), "");
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64url_decode("-_8"), "\xfb\xff");
  // Two bytes fill 16 of the 18 bits in three characters. "8" leaves the last two at zero, "9"
  // sets one, and accepting it would give the same bytes a second spelling.
  EXPECT_FALSE(base64url_decode("-_9"));  // leftover bits
  // One character carries six bits, too few for a byte.
  EXPECT_FALSE(base64url_decode("A"));
  // The plus and slash belong to the standard alphabet, not the URL one.
  EXPECT_FALSE(base64url_decode("+/8"));
  EXPECT_TRUE(constant_time_eq("abc", "abc"));
  EXPECT_FALSE(constant_time_eq("abc", "abd"));
  EXPECT_FALSE(constant_time_eq("abc", "ab"));
}

}  // namespace
