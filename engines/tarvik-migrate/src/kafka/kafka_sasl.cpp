// SASL on a new broker connection: SaslHandshake, then PLAIN or SCRAM over SaslAuthenticate.

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "kafka/kafka_read.hpp"
#include "kafka/kafka_scram.hpp"

namespace tarvik::inline migrate {

using stream::KafkaReader;
using stream::KafkaWriter;

namespace {

// The hash chosen here sets each length below: 32 bytes for Sha256, 64 for Sha512.
const EVP_MD* md_of(ScramHash h) { return h == ScramHash::Sha256 ? EVP_sha256() : EVP_sha512(); }

ByteView bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

std::string base64(ByteView b) {
  // Four characters for each started group of three bytes, so 32 bytes give 4 * (34 / 3) = 44.
  // EVP_EncodeBlock also writes a NUL after the text, which lands on the string's own terminator.
  std::string out(4 * ((b.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Standard Base64 with canonical padding; the error describes the fault.
KafkaResult<Bytes> unbase64(std::string_view s) {
  // '=' gives -1 like any other character outside the alphabet, so padding in a wrong place is
  // reported as an invalid byte.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (s.size() % 4 != 0) return std::unexpected(std::string("the length is not a multiple of 4"));
  Bytes out;
  for (std::size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s[i + static_cast<std::size_t>(k)];
      // Padding counts just in the last two places of the last group: "A===" fails at offset 1.
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // The test on pad refuses a character after padding, as in "AA=A".
      if (pad > 0 || (v[k] = value(c)) < 0)
        return std::unexpected("invalid byte at offset " + std::to_string(i + static_cast<std::size_t>(k)));
    }
    // Four 6-bit values make 24 bits: "biws" is 27, 34, 48, 44, which gives 0x6E2C2C, the bytes of
    // "n,,".
    const std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    // Canonical: the bits that padding leaves over must be zero.
    if ((pad == 1 && (n & 0xFF)) || (pad == 2 && (n & 0xFFFF)))
      return std::unexpected(std::string("the padding is not canonical"));
    // Each '=' takes one byte off the group: "QQ==" gives n = 0x410000 and the single byte 0x41,
    // while "QR==" gives 0x411000 and was refused above.
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

// A comma separates SCRAM attributes and '=' starts an escape, so both must be replaced in the
// name: "a,b=c" becomes "a=2Cb=3Dc".
std::string escape_user(std::string_view user) {
  std::string out;
  for (char c : user) {
    if (c == '=') out += "=3D";
    else if (c == ',') out += "=2C";
    else out.push_back(c);
  }
  return out;
}

// Finds the first comma-separated part that starts with key and returns what follows the key, as a
// view into text, which must outlive it. Just the prefix is cut, so '=' inside a value survives:
// "s=" in "r=abc,s=QQ==,i=4096" gives "QQ==". The loop runs one step past the end so that the last
// part is tested too.
std::optional<std::string_view> attribute(std::string_view text, std::string_view key) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i)
    if (i == text.size() || text[i] == ',') {
      std::string_view part = text.substr(start, i - start);
      if (part.starts_with(key)) return part.substr(key.size());
      start = i + 1;
    }
  return std::nullopt;
}

std::string text_of(const Bytes& b) { return stream::utf8_lossy(b); }

const char* mechanism_name(SaslMechanism m) {
  switch (m) {
    case SaslMechanism::Plain: return "PLAIN";
    case SaslMechanism::ScramSha256: return "SCRAM-SHA-256";
    case SaslMechanism::ScramSha512: return "SCRAM-SHA-512";
    case SaslMechanism::None: break;
  }
  return "";
}

// One round trip of SaslAuthenticate (API key 36, version 1). PLAIN needs one such call and SCRAM
// two on the same connection. The answer's fields must be read in this order: error code, optional
// message, then the server's bytes, which are returned just when the code is 0.
KafkaResult<Bytes> sasl_authenticate(KafkaConn& conn, const std::string& mechanism, ByteView auth) {
  KafkaWriter w;
  w.write_bytes(auth);
  const Bytes body = std::move(w).finish();
  const Bytes answer = KAFKA_TRY(conn.request(36, 1, body));
  KafkaReader r(answer);
  const std::int16_t error = KAFKA_READ("", r.read_i16());
  const auto message = KAFKA_READ("", r.read_nullable_string());
  if (error != 0)
    return std::unexpected("SASL " + mechanism + ": " + kafka_error_name(error) + (message ? ": " + *message : ""));
  return KAFKA_READ("", r.read_bytes());
}

}  // namespace

Bytes scram_hash(ScramHash h, ByteView data) {
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md_of(h))));
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md_of(h), nullptr);
  return out;
}

Bytes scram_hmac(ScramHash h, ByteView key, ByteView message) {
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md_of(h))));
  unsigned int n = 0;
  HMAC(md_of(h), key.data(), static_cast<int>(key.size()), message.data(), message.size(), out.data(), &n);
  return out;
}

// PBKDF2 cut down to one output block: U1 is the HMAC of the salt and block number, each further U
// is the HMAC of the one before, and the result is the XOR of them all. It costs one HMAC per
// iteration, with the password as the key each time.
Bytes scram_hi(ScramHash h, std::string_view password, ByteView salt, std::uint32_t iterations) {
  Bytes block(salt.begin(), salt.end());
  // The block number 1 as four big-endian bytes. One block is enough because the key wanted is
  // exactly one digest long.
  block.insert(block.end(), {0, 0, 0, 1});
  Bytes u = scram_hmac(h, bytes_of(password), block);
  Bytes result = u;
  for (std::uint32_t i = 1; i < iterations; ++i) {
    u = scram_hmac(h, bytes_of(password), u);
    for (std::size_t k = 0; k < result.size(); ++k) result[k] ^= u[k];
  }
  return result;
}

ScramClient::ScramClient(ScramHash hash, std::string_view user, std::string password, std::string nonce)
    : hash_(hash), password_(std::move(password)), nonce_(std::move(nonce)) {
  // Reads nonce_ because the parameter has been moved from. The text is kept since client_final
  // must sign exactly the bytes that client_first sent.
  first_bare_ = "n=" + escape_user(user) + ",r=" + nonce_;
}

ScramClient::ScramClient(ScramHash hash, std::string_view user, std::string password)
    : ScramClient(hash, user, std::move(password), [] {
        // 32 random bytes become 44 Base64 characters. That alphabet has no comma, so the nonce
        // cannot break the attribute list.
        std::uint8_t raw[32];
        RAND_bytes(raw, sizeof raw);
        return base64(ByteView(raw, sizeof raw));
      }()) {}

// Takes the server's first message, checks its nonce, salt and iteration count, and returns the
// client's last message with the proof. It also stores the signature expected from the server, so
// it must succeed before verify_server_final can. An error leaves that signature as it was.
KafkaResult<std::string> ScramClient::client_final(std::string_view server_first) {
  auto nonce = attribute(server_first, "r=");
  if (!nonce) return std::unexpected(std::string("SCRAM: the server sent no nonce"));
  // The combined nonce has to begin with this client's own, which ties the answer to this
  // exchange.
  if (!nonce->starts_with(nonce_)) return std::unexpected(std::string("SCRAM: the server's nonce does not extend ours"));
  auto salt_text = attribute(server_first, "s=");
  if (!salt_text) return std::unexpected(std::string("SCRAM: no salt"));
  auto salt = unbase64(*salt_text);
  if (!salt) return std::unexpected("SCRAM salt: " + salt.error());
  auto count_text = attribute(server_first, "i=");
  std::optional<std::uint32_t> count;
  // Accepts digits with one optional leading '+'. The limit is tested after each digit, so v stays
  // far below 64-bit overflow. A missing, malformed or too large count leaves count empty and ends
  // in the same error.
  if (count_text) {
    std::string_view digits = *count_text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t v = 0;
    bool ok = !digits.empty();
    for (char c : digits) {
      if (c < '0' || c > '9' || (v = v * 10 + static_cast<unsigned>(c - '0')) > 0xFFFFFFFFull) {
        ok = false;
        break;
      }
    }
    if (ok) count = static_cast<std::uint32_t>(v);
  }
  if (!count) return std::unexpected(std::string("SCRAM: no iteration count"));
  if (*count < 4096)
    return std::unexpected("SCRAM: " + std::to_string(*count) + " iterations is below the minimum of 4096");
  const Bytes salted = scram_hi(hash_, password_, *salt, *count);
  const Bytes client_key = scram_hmac(hash_, salted, bytes_of("Client Key"));
  const Bytes stored_key = scram_hash(hash_, client_key);
  // "biws" is the Base64 of "n,,", the header client_first puts before first_bare_. The two must
  // change together, or the server's check fails.
  const std::string without_proof = "c=biws,r=" + std::string(*nonce);
  // Both sides sign this text, so each piece must be byte for byte what went over the wire,
  // server_first included.
  const std::string auth_message = first_bare_ + "," + std::string(server_first) + "," + without_proof;
  const Bytes signature = scram_hmac(hash_, stored_key, bytes_of(auth_message));
  // The proof is the client key XORed with the signature. A server that knows the stored key can
  // compute the signature, undo the XOR and hash the result to compare, so the password itself is
  // not sent.
  Bytes proof = client_key;
  for (std::size_t i = 0; i < proof.size(); ++i) proof[i] ^= signature[i];
  const Bytes server_key = scram_hmac(hash_, salted, bytes_of("Server Key"));
  server_signature_ = scram_hmac(hash_, server_key, bytes_of(auth_message));
  return without_proof + ",p=" + base64(proof);
}

KafkaResult<void> ScramClient::verify_server_final(std::string_view text) const {
  if (text.starts_with("e=")) return std::unexpected("SCRAM: the server refused: " + std::string(text.substr(2)));
  if (!text.starts_with("v=")) return std::unexpected(std::string("SCRAM: no server signature"));
  auto got = unbase64(text.substr(2));
  if (!got) return std::unexpected("SCRAM signature: " + got.error());
  // An empty server_signature_ means client_final has not succeeded, and then no answer is
  // accepted.
  if (!server_signature_ || *got != *server_signature_)
    return std::unexpected(std::string("SCRAM: the server's signature is wrong"));
  return {};
}

// Runs the handshake that names the mechanism, then the exchange for that mechanism. It sends
// nothing when the URL asks for no SASL.
KafkaResult<void> authenticate_connection(KafkaConn& conn, const KafkaUrl& url) {
  if (url.mechanism == SaslMechanism::None) return {};
  const std::string name = mechanism_name(url.mechanism);
  KafkaWriter w;
  w.write_string(name);
  const Bytes body = std::move(w).finish();
  const Bytes answer = KAFKA_TRY(conn.request(17, 1, body));
  KafkaReader r(answer);
  const std::int16_t error = KAFKA_READ("", r.read_i16());
  if (error != 0) return std::unexpected(conn.address() + ": SASL " + name + ": " + kafka_error_name(error));
  const std::string user = url.user.value_or("");
  const std::string password = url.password.value_or("");
  if (url.mechanism == SaslMechanism::Plain) {
    // PLAIN's token is an empty authorization identity, the user and the password, split by zero
    // bytes: "ann" with "pw" is 00 61 6E 6E 00 70 77.
    Bytes token{0};
    token.insert(token.end(), user.begin(), user.end());
    token.push_back(0);
    token.insert(token.end(), password.begin(), password.end());
    KAFKA_TRY(sasl_authenticate(conn, name, token));
    return {};
  }
  ScramClient scram(url.mechanism == SaslMechanism::ScramSha256 ? ScramHash::Sha256 : ScramHash::Sha512, user,
                    password);
  const Bytes first = KAFKA_TRY(sasl_authenticate(conn, name, bytes_of(scram.client_first())));
  const std::string final_text = KAFKA_TRY(scram.client_final(text_of(first)));
  const Bytes last = KAFKA_TRY(sasl_authenticate(conn, name, bytes_of(final_text)));
  // SCRAM authenticates both ends: the exchange counts as done after the server has shown that it
  // knows the keys too.
  return scram.verify_server_final(text_of(last));
}

}  // namespace tarvik::migrate
