/*
 * Turns the one-line source URL into the settings the S3 client works from, and supplies the
 * percent-encoding helpers that go with it. Parsing cuts the text from the outside in: scheme,
 * options, credentials, path, port, and what is left is the host. The host then gives defaults for
 * the region and the addressing style, and the options are applied last so that they can override
 * those defaults. Failures come back as a message and no partly filled result is returned. The
 * functions share no state and can be called in any order.
 */
#include "s3/s3_url.hpp"

#include <charconv>

#include "sql/source_text.hpp"
#include "tarvik-text/bytes.hpp"

namespace tarvik::inline migrate {
namespace {

// The public AWS endpoints, which take the bucket in the host name.
constexpr std::string_view kAwsDomain = "amazonaws.com";

}  // namespace

// Escapes are first collected as raw bytes and the UTF-8 reading is done once at the end, because
// one character may span several escapes: "%C3%A9" is two bytes but a single letter.
std::string unescape_credential(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: in "%2F" the index 0 + 2 is below the size 3, while a
    // trailing "%2" is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return lossy_utf8(bytes);
}

std::string uri_encode(std::string_view bytes, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    // Without the unsigned cast a byte above 0x7F could be negative, and the shift below would
    // index outside kHex. Byte 0xE9 gives kHex[14] and kHex[9], so "%E9".
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved || (c == '/' && keep_slash)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// "s3.eu-west-1.amazonaws.com" skips the two-character label "s3" and returns "eu-west-1";
// "s3-us-west-2.amazonaws.com" returns "us-west-2" with the "s3-" removed. The first matching
// label wins.
std::string region_of_host(std::string_view host) {
  std::size_t at = 0;
  while (at <= host.size()) {
    const std::size_t dot = host.find('.', at);
    const std::string_view label = host.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    if (label.size() > 2) {
      if (label.starts_with("us-") || label.starts_with("eu-") || label.starts_with("ap-")) return std::string(label);
      if (label.starts_with("s3-")) return std::string(label.substr(3));
    }
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return "us-east-1";
}

std::expected<S3Url, std::string> parse_s3_url(std::string_view url) {
  // Schemes are case-insensitive: "S3://" is the same source.
  if (url.size() < 5 || (url[0] != 's' && url[0] != 'S') || url.substr(1, 4) != "3://")
    return std::unexpected("an S3 URL starts with s3://");
  std::string_view rest = url.substr(5);
  std::string_view options;
  // Options are cut off at the first "?", before the credentials are looked at, so a "?" inside a
  // key or secret has to be written as "%3F".
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    options = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // Splitting at the last "@" lets a secret contain "@" or "/" unescaped, since the path is only
  // looked for after this point.
  const auto at = rest.rfind('@');
  if (at == std::string_view::npos) return std::unexpected("the S3 URL needs ACCESS_KEY:SECRET@ before the host");
  const std::string_view credentials = rest.substr(0, at);
  std::string_view host_part = rest.substr(at + 1);
  // The first ":" ends the access key, so the secret may contain further colons while one in the
  // access key must be "%3A".
  const auto colon = credentials.find(':');
  if (colon == std::string_view::npos) return std::unexpected("the S3 URL needs ACCESS_KEY:SECRET");

  S3Url out;
  out.access_key = unescape_credential(credentials.substr(0, colon));
  out.secret_key = unescape_credential(credentials.substr(colon + 1));
  std::string_view host_port = host_part;
  if (const auto slash = host_part.find('/'); slash != std::string_view::npos) {
    host_port = host_part.substr(0, slash);
    const std::string_view path = host_part.substr(slash + 1);
    const auto end = path.find('/');
    // For "/data/logs/2024" the bucket is "data" and the prefix "logs/2024". A bare "/" leaves the
    // bucket unset, which is distinct from an empty name.
    const std::string_view bucket = path.substr(0, end);
    if (!bucket.empty()) out.bucket = std::string(bucket);
    if (end != std::string_view::npos) out.prefix = std::string(path.substr(end + 1));
  }
  // The last ":" is the port's, unless it sits inside the brackets of an IPv6 address: then
  // the address has no port and what follows that ":" is no port number.
  if (const auto c = host_port.rfind(':'); c != std::string_view::npos) {
    const std::string_view text = host_port.substr(c + 1);
    const auto port = url_port(text);
    if (!port) return std::unexpected("bad port " + std::string(text));
    out.port = *port;
    host_port = host_port.substr(0, c);
  }
  if (host_port.empty()) return std::unexpected("the S3 URL has no host");
  out.host = std::string(host_port);
  // Set from the host before the options are read; moving this below the loop would undo "style"
  // and "region".
  out.virtual_host = out.host.ends_with(kAwsDomain);
  out.region = region_of_host(out.host);

  while (!options.empty()) {
    const auto amp = options.find('&');
    const std::string_view option = options.substr(0, amp);
    options = amp == std::string_view::npos ? std::string_view() : options.substr(amp + 1);
    if (option.empty()) continue;
    const auto eq = option.find('=');
    const std::string_view name = option.substr(0, eq);
    // An option without "=" counts as "true", so a bare "insecure" turns certificate checks off.
    const std::string_view value = eq == std::string_view::npos ? std::string_view("true") : option.substr(eq + 1);
    if (name == "tls" || name == "secure") {
      // Only "0" and "false" turn TLS off; any other value, a typo included, keeps it on.
      out.tls = !(value == "0" || value == "false");
    } else if (name == "insecure") {
      // Only an explicit yes turns certificate checks off: "insecure=no" or a typo keeps them.
      out.verify_tls = !(value == "1" || value == "true");
    } else if (name == "style") {
      out.virtual_host = value == "virtual";
    } else if (name == "region") {
      out.region = std::string(value);
    } else if (name == "path") {
      std::string base(value);
      while (base.ends_with('/')) base.pop_back();
      // Brings the value to one form, with a leading slash and none at the end: "s3/" becomes
      // "/s3", and "/" becomes empty, so a request path can be appended directly.
      if (!base.empty() && !base.starts_with('/')) base.insert(base.begin(), '/');
      out.base_path = std::move(base);
    } else {
      // Refused so that a misspelt option is not silently ignored.
      return std::unexpected("unknown S3 URL option " + std::string(name));
    }
  }
  return out;
}

}  // namespace tarvik::migrate
