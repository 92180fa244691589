#pragma once

// The proxies whose X-Forwarded-For the server believes: addresses and address ranges the
// operator lists (--trusted-proxy), none by default. A client address is what failures lock
// out, so it is taken from the header only where a proxy of the operator's wrote it; from any
// other peer the header is the client's own word and the peer's address counts.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "http/http.hpp"

namespace tarvik::server {

class TrustedProxies {
 public:
  // A comma-separated list of addresses ("10.0.0.5", "::1") and ranges ("10.0.0.0/8",
  // "fd00::/8"); white space around the items is ignored, an empty list trusts none.
  static std::optional<TrustedProxies> parse(std::string_view list);

  bool empty() const { return ranges_.empty(); }
  bool contains(const boost::asio::ip::address& address) const;

 private:
  struct Range {
    boost::asio::ip::address base;  // v4, or v6 that is not a mapped v4
    unsigned bits = 0;
  };
  std::vector<Range> ranges_;
};

// The server's own list, parsed from the --trusted-proxy setting and installed at start,
// before any request is served.
void set_trusted_proxies(TrustedProxies proxies);
const TrustedProxies& trusted_proxies();

// A v4 client seen through a dual-stack socket as ::ffff:a.b.c.d is the v4 client a.b.c.d.
boost::asio::ip::address plain_address(const boost::asio::ip::address& address);

// The client behind a peer: the peer itself unless it is a trusted proxy; then the
// X-Forwarded-For entries from the right, past every trusted proxy, to the first entry that is
// not one (entries to its left are the client's own word). An entry that is not an address
// stops the walk at the hop before it.
std::string forwarded_client(const boost::asio::ip::address& peer, std::optional<std::string_view> forwarded_for,
                             const TrustedProxies& proxies);

// The request's client address as above, or none for a request that came with no peer.
std::optional<std::string> client_address(const Request& request, const TrustedProxies& proxies);

}  // namespace tarvik::server
