/*
 * Finds the address a request really comes from, given the connected peer and its X-Forwarded-For
 * header. The operator's list is parsed into address ranges and installed once for the process;
 * client_address then walks the header from the right for as long as each hop falls in a range.
 * Mapped v4 addresses are turned into plain v4 on both sides of the comparison, so one client has
 * one form. The installed list is read without a lock, so it must be set before other threads use
 * it.
 */
#include "access/trusted_proxies.hpp"

#include <charconv>

#include "runtime/text.hpp"

namespace tarvik::server {

namespace {

namespace ip = boost::asio::ip;

// Accepts a v6 address in brackets, as in "[::1]". An entry with a port after it does not parse
// and gives none.
std::optional<ip::address> address_of(std::string_view text) {
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  boost::system::error_code ec;
  auto address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return plain_address(address);
}

template <class Bytes>
bool same_prefix(const Bytes& a, const Bytes& b, unsigned bits) {
  // Compares whole bytes, then the remaining high bits of the next one. For 12 bits the first byte
  // is compared in full and the second under the mask 0xf0; 0 bits match any address.
  for (std::size_t i = 0; i < a.size() && bits > 0; ++i) {
    const unsigned take = bits >= 8 ? 8 : bits;
    const auto mask = static_cast<unsigned char>(0xff << (8 - take));
    if ((a[i] & mask) != (b[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

}  // namespace

namespace {
TrustedProxies& installed() {
  // Starts as an empty list, so until one is installed no peer's header is believed.
  static TrustedProxies proxies;
  return proxies;
}
}  // namespace

void set_trusted_proxies(TrustedProxies proxies) { installed() = std::move(proxies); }
const TrustedProxies& trusted_proxies() { return installed(); }

ip::address plain_address(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return address;
}

std::optional<TrustedProxies> TrustedProxies::parse(std::string_view list) {
  TrustedProxies out;
  // Since the loop ends once only white space is left, a trailing comma is accepted, while an
  // empty item before another one fails the whole list.
  while (!trim_ascii_space(list).empty()) {
    const auto comma = list.find(',');
    std::string_view item = trim_ascii_space(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty()) return std::nullopt;
    std::optional<unsigned> bits;
    if (auto slash = item.find('/'); slash != std::string_view::npos) {
      std::string_view digits = item.substr(slash + 1);
      unsigned n = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // The number must fill everything after the slash: "/", "/8x" and "/-1" are all refused.
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
      bits = n;
      item = item.substr(0, slash);
    }
    boost::system::error_code ec;
    auto address = ip::make_address(std::string(item), ec);
    if (ec) return std::nullopt;
    // An item without a slash gets the full width and so matches that single address.
    const unsigned width = address.is_v4() ? 32 : 128;
    if (bits && *bits > width) return std::nullopt;
    Range r{address, bits.value_or(width)};
    // A mapped v4 range is the v4 range it maps.
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      if (r.bits < 96) return std::nullopt;
      r = Range{plain_address(address), r.bits - 96};
    }
    out.ranges_.push_back(r);
  }
  return out;
}

bool TrustedProxies::contains(const ip::address& given) const {
  const ip::address address = plain_address(given);
  for (const Range& r : ranges_) {
    // Ranges match within their own family only: a v4 range of 0 bits covers every v4 address and
    // no v6 one.
    if (r.base.is_v4() != address.is_v4()) continue;
    if (address.is_v4() ? same_prefix(r.base.to_v4().to_bytes(), address.to_v4().to_bytes(), r.bits)
                        : same_prefix(r.base.to_v6().to_bytes(), address.to_v6().to_bytes(), r.bits))
      return true;
  }
  return false;
}

std::string forwarded_client(const ip::address& peer, std::optional<std::string_view> forwarded_for,
                             const TrustedProxies& proxies) {
  ip::address hop = plain_address(peer);
  if (!forwarded_for || !proxies.contains(hop) || !visible_ascii(*forwarded_for)) return hop.to_string();
  std::string_view rest = *forwarded_for;
  for (;;) {
    const auto comma = rest.rfind(',');
    auto entry = address_of(trim_ascii_space(comma == std::string_view::npos ? rest : rest.substr(comma + 1)));
    if (!entry) return hop.to_string();
    hop = *entry;
    // With entries "A, B, P" where the peer and P are trusted and B is not, the walk passes P and
    // returns B; A is never read. If every entry is trusted, the leftmost one is the answer.
    if (!proxies.contains(hop) || comma == std::string_view::npos) return hop.to_string();
    rest = rest.substr(0, comma);
  }
}

std::optional<std::string> client_address(const Request& request, const TrustedProxies& proxies) {
  if (!request.peer) return std::nullopt;
  return forwarded_client(request.peer->address(), request.header("x-forwarded-for"), proxies);
}

}  // namespace tarvik::server
