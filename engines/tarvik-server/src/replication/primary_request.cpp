/*
 * Fetches one path from the primary over HTTP and returns either the body or a text telling what
 * failed. A request sets up its thread's kept client from default options, gathers the answer into
 * a local string and clears the client again. Transport failures and statuses outside 2xx come
 * back through the same kind of error text, which begins with the URL.
 */
#include "replication/primary_request.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <curl/curl.h>

#include "replication/replication_state.hpp"
#include "runtime/text.hpp"
#include "runtime/log.hpp"
#include "tarvik-text/bytes.hpp"

namespace tarvik::server {

namespace {

// libcurl hands over the body in chunks, so this appends. Returning a count other than the one
// given would make libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// One client per thread, kept between requests: it keeps its connection to the primary open,
// so a replica's next poll (which is also its confirmation of what it applied) goes out at
// once instead of after a new connection and, with TLS, a new handshake.
struct KeptClient {
  CURL* curl = nullptr;
  ~KeptClient() {
    if (curl) curl_easy_cleanup(curl);
  }
};

}  // namespace

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "<unknown status code>";
  }
}

std::expected<std::string, std::string> primary_request(const ReplicaState& replica, const std::string& path,
                                                        std::uint32_t seconds) {
  // libcurl's global set-up must come before the first client is made; a function static runs it
  // once even when several threads arrive together.
  static CurlGlobal global;
  const std::string url = replica.primary + path;
  if (replica.primary_ca) {
    // The file is opened only to find out whether it can be read; libcurl loads it by path further
    // down.
    std::ifstream in(*replica.primary_ca, std::ios::binary);
    if (!in) {
      die("cannot read " + replica.primary_ca->string() + ": " + std::strerror(errno));
      std::_Exit(2);
    }
  }
  thread_local KeptClient kept;
  // A reset puts the options back to their defaults but leaves open connections alone, which is
  // what makes keeping the client worthwhile.
  if (kept.curl) curl_easy_reset(kept.curl);
  else kept.curl = curl_easy_init();
  CURL* curl = kept.curl;
  if (!curl) return std::unexpected(url + ": the HTTP client could not start");
  std::string body;
  char error[CURL_ERROR_SIZE] = {};
  const std::string auth = "Authorization: Bearer " + replica.secret;
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(seconds));
  // Keeps libcurl from using signals for its timeouts, which does not work reliably with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (replica.primary_ca) {
    const std::string ca = replica.primary_ca->string();
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    // Drops any built-in certificate directory, so that the given file alone decides. libcurl
    // copies string options, so `ca` may go out of scope before the transfer.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Nothing of this call may outlive it in the kept client.
  curl_easy_reset(curl);
  // libcurl does not copy the header list, so it must live until the transfer is over.
  curl_slist_free_all(headers);
  // The buffer starts zeroed, so an empty one means libcurl wrote no detail and its general text
  // for the code is used.
  if (rc != CURLE_OK) return std::unexpected(url + ": " + (error[0] ? std::string(error) : curl_easy_strerror(rc)));
  // Redirects are not followed by default, so a 302 fails here as well, as "URL: 302 Found: body".
  if (status < 200 || status > 299)
    return std::unexpected(url + ": " + std::to_string(status) + " " + std::string(reason_phrase(static_cast<unsigned>(status))) +
                           ": " + lossy_utf8(body));
  return body;
}

}  // namespace tarvik::server
