/*
 * Works out the address at which a client reaches this server and builds the connection settings
 * handed out from it. public_base_url is the root of both JSON builders: the configured URL wins,
 * otherwise the request headers and the peer decide. connection_urls splits that base again,
 * taking the scheme and host for its own URL but just the host name for the other listeners, while
 * s3_endpoint_json appends a path to it.
 */
#include "console/public_urls.hpp"

#include "access/crypto.hpp"

#include "http/json_out.hpp"
#include "runtime/text.hpp"

namespace tarvik::server {
namespace {

std::optional<std::string_view> header_of(const http::fields& headers, std::string_view name) {
  // The view points into the request's header storage, so it is valid only as long as the request
  // is.
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

std::string strip_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

bool is_loopback(const boost::asio::ip::address& address) {
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

std::string public_base_url(const AppState& state, const Request& request) {
  if (state.public_url) return strip_trailing_slashes(*state.public_url);
  const http::fields& headers = request.headers;
  // Only a proxy on this host may say where the client reached it; from anyone else the
  // forwarded headers would point the connection URLs (and their secrets) at another host.
  const bool from_proxy = request.peer && is_loopback(request.peer->address());
  std::string host = "localhost";
  std::optional<std::string_view> chosen;
  if (from_proxy) chosen = header_of(headers, "x-forwarded-host");
  if (!chosen) chosen = header_of(headers, "host");
  // A chosen value that fails the check becomes "localhost"; a bad forwarded host does not fall
  // back to the Host header.
  if (chosen) host = visible_ascii(*chosen) ? std::string(*chosen) : std::string("localhost");
  std::string scheme = "http";
  // A missing header compares unequal, and the match is exact, so "HTTPS" or "https,http" leaves
  // the scheme at http.
  if (state.http_tls ||
      (from_proxy && header_of(headers, "x-forwarded-proto") == std::optional<std::string_view>("https")))
    scheme = "https";
  return scheme + "://" + host;
}

std::string connection_urls(const AppState& state, const Request& request, std::string_view database,
                            std::string_view secret) {
  std::string base = public_base_url(state, request);
  std::string_view scheme, host_part = base;
  // Both views look into `base`, which must stay unchanged while they are used. Without "://" the
  // scheme is empty and the whole text is the host.
  if (auto sep = base.find("://"); sep != std::string::npos) {
    scheme = std::string_view(base).substr(0, sep);
    host_part = std::string_view(base).substr(sep + 3);
  }
  std::string host = strip_trailing_slashes(host_part);
  std::string sql_scheme = scheme == "http" ? "tarvik+http" : "tarvik";

  // A configured public text is used verbatim, even with no listen endpoint; with neither, the URL
  // becomes null in the JSON.
  auto listener_host = [&](const std::optional<std::string>& public_text,
                           const std::optional<boost::asio::ip::tcp::endpoint>& listen) -> std::optional<std::string> {
    if (public_text) return *public_text;
    if (!listen) return std::nullopt;
    std::string h = host;
    // The base's port belongs to HTTP, so it is swapped for the listener's: "db.test:8080" with a
    // listener on 5432 gives "db.test:5432".
    if (auto colon = h.rfind(':'); colon != std::string::npos) h.erase(colon);
    return h + ":" + std::to_string(listen->port());
  };
  auto url_or_null = [](const std::optional<std::string>& url) { return url ? json_string(*url) : std::string("null"); };

  std::string db(database), s(secret);
  std::optional<std::string> postgres, redis, kafka;
  // The database name doubles as the user name here, and the secret is the password; the redis URL
  // leaves the user empty.
  if (auto h = listener_host(state.pg_public, state.pg_listen)) postgres = "postgres://" + db + ":" + s + "@" + *h + "/" + db;
  if (auto h = listener_host(state.cache_public, state.cache_listen))
    redis = std::string(state.any_tls ? "rediss" : "redis") + "://:" + s + "@" + *h;
  if (auto h = listener_host(state.kafka_public, state.kafka_listen))
    kafka = std::string(state.any_tls ? "kafka+ssl" : "kafka") + "://" + db + ":" + s + "@" + *h + "?sasl=plain";
  std::string tarvik = sql_scheme + "://" + db + ":" + s + "@" + host + "/" + db;

  return "{\"kafka\":" + url_or_null(kafka) + ",\"postgres\":" + url_or_null(postgres) +
         ",\"redis\":" + url_or_null(redis) + ",\"tarvik\":" + json_string(tarvik) + "}";
}

// The secret is computed from token_secret and the key id on each call, not looked up, so it
// depends on token_secret staying the same.
std::string s3_endpoint_json(const AppState& state, const Request& request, std::string_view access_key_id) {
  return "{\"accessKeyId\":" + json_string(access_key_id) +
         ",\"endpoint\":" + json_string(public_base_url(state, request) + "/s3") +
         ",\"forcePathStyle\":true,\"region\":\"tarvik\",\"secretAccessKey\":" +
         json_string(derive_s3_secret(state.token_secret, access_key_id)) + "}";
}

}  // namespace tarvik::server
