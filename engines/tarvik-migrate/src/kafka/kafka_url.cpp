// The Kafka source URL: kafka://[user:password@]host:port[,host:port...][/][?options].

#include "tarvik-migrate/kafka_client.hpp"

#include "sql/source_text.hpp"

namespace tarvik::inline migrate {
namespace {

// Empty pieces are dropped, so "a,,b," gives "a" and "b", and an empty text gives an empty list.
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i)
    if (i == text.size() || text[i] == ',') {
      if (i > start) out.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

// An exact match: "TRUE" and "yes" count as false.
bool is_true(std::string_view v) { return v == "1" || v == "true"; }

// The decoded bytes made valid UTF-8.
std::string percent_decode(std::string_view text) {
  const std::string out = percent_decoded_bytes(text);
  return stream::utf8_lossy(ByteView(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
}

}  // namespace

// Peels the URL from the outside in: scheme, options, trailing slashes, user info, then the
// brokers. Options are applied last, so they can override the TLS setting and mechanism that the
// earlier parts implied.
KafkaResult<KafkaUrl> parse_kafka_url(std::string_view url) {
  KafkaUrl out;
  if (url.starts_with("kafka+ssl://")) {
    out.tls = true;
    url.remove_prefix(12);
  } else if (url.starts_with("kafka://")) {
    url.remove_prefix(8);
  } else {
    return std::unexpected("a Kafka URL starts with kafka:// (or kafka+ssl://)");
  }
  std::string_view options;
  // The options go first, so that a '/' or '@' in a value such as ca=/etc/ca.pem does not reach
  // the trimming and the search below.
  if (auto q = url.find('?'); q != std::string_view::npos) {
    options = url.substr(q + 1);
    url = url.substr(0, q);
  }
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  std::optional<std::string_view> userinfo;
  // The last '@' is the separator, so a raw '@' in the password survives: "u:p@ss@h:9092" splits
  // into "u:p@ss" and "h:9092".
  if (auto at = url.rfind('@'); at != std::string_view::npos) {
    userinfo = url.substr(0, at);
    url = url.substr(at + 1);
  }
  for (const std::string& piece : split_list(url)) {
    // The last colon starts the port, which keeps IPv6 hosts whole: "[::1]:9092" gives "::1" and
    // 9092 once the brackets are off.
    const auto colon = piece.rfind(':');
    if (colon == std::string::npos) return std::unexpected(piece + ": a broker is host:port");
    std::string_view host = std::string_view(piece).substr(0, colon);
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    auto port = url_port(std::string_view(piece).substr(colon + 1));
    if (!port) return std::unexpected("bad port in " + piece);
    out.brokers.emplace_back(std::string(host), *port);
  }
  if (out.brokers.empty()) return std::unexpected("the Kafka URL names no broker");
  if (userinfo) {
    // Split at the first colon and before decoding, so a password may hold raw colons and a user
    // name may hold "%3A". Without a colon the password is empty.
    const auto colon = userinfo->find(':');
    out.user = percent_decode(userinfo->substr(0, colon));
    out.password = colon == std::string_view::npos ? std::string() : percent_decode(userinfo->substr(colon + 1));
    // User info alone means PLAIN; the sasl option can replace it below.
    out.mechanism = SaslMechanism::Plain;
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i <= options.size(); ++i) {
    if (i < options.size() && options[i] != '&') continue;
    std::string_view piece = options.substr(start, i - start);
    start = i + 1;
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    const std::string key(piece.substr(0, eq));
    // A bare key counts as "true", so "?tls" turns TLS on. Just the value is percent-decoded, not
    // the key.
    const std::string value = eq == std::string_view::npos ? std::string("true") : percent_decode(piece.substr(eq + 1));
    if (key == "ca") {
      out.ca = value;
    } else if (key == "tls" || key == "ssl") {
      out.tls = is_true(value);
    } else if (key == "sasl") {
      std::string lower = value;
      for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (lower == "none") out.mechanism = SaslMechanism::None;
      else if (lower == "plain") out.mechanism = SaslMechanism::Plain;
      else if (lower == "scram-sha-256") out.mechanism = SaslMechanism::ScramSha256;
      else if (lower == "scram-sha-512") out.mechanism = SaslMechanism::ScramSha512;
      else return std::unexpected("unknown SASL mechanism " + lower);
    } else if (key == "topics") {
      // The value is already decoded, so an encoded comma splits the list as well. A repeated
      // option replaces the earlier list.
      out.topics = split_list(value);
    } else if (key == "groups") {
      out.groups = split_list(value);
    } else if (key == "insecure") {
      // Only an explicit yes turns certificate checks off: "insecure=no" keeps them.
      out.verify = !is_true(value);
    } else {
      return std::unexpected("unknown Kafka URL option " + key);
    }
  }
  // Tested after the loop because the sasl option can stand anywhere among the options.
  if (out.mechanism != SaslMechanism::None && !userinfo) return std::unexpected("SASL needs user:password@ in the URL");
  return out;
}

}  // namespace tarvik::migrate
