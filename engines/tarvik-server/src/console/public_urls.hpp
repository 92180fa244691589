#pragma once

// How clients are told to reach this server: the external base URL, the per-protocol database
// URLs, and the client's own address (believing a forwarded address only from a trusted proxy).

#include <optional>
#include <string>
#include <string_view>

#include "access/trusted_proxies.hpp"
#include "runtime/app_state.hpp"
#include "http/http.hpp"

namespace tarvik::server {

std::string public_base_url(const AppState& state, const Request& request);
// {"kafka","postgres","redis","tarvik"}; a listener without a host is null.
std::string connection_urls(const AppState& state, const Request& request, std::string_view database,
                            std::string_view secret);
// The S3 client settings of an access key id, whose secret derives from the token secret.
std::string s3_endpoint_json(const AppState& state, const Request& request, std::string_view access_key_id);
// The client's address: the peer's, or the one X-Forwarded-For gives behind a trusted proxy;
// none only for a request without a peer.
bool is_loopback(const boost::asio::ip::address& address);

}  // namespace tarvik::server
