/*
 * Sends one blocking request at a time over a libcurl handle, and tells loopback URLs from others.
 * Each send sets the handle's options anew, while its open connections stay for the next request.
 * The body flows through one callback into the answer under a size limit, and a second callback
 * polls the stop flag when there is one. Both end a transfer through their return value, and send
 * then tells these endings apart from transport errors.
 */
#include "loadtest/http_agent.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <curl/curl.h>

namespace tarvik::server {

namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

struct Sink {
  std::string* body;
  std::size_t max;
  bool cut = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  auto* sink = static_cast<Sink*>(out);
  const std::size_t len = size * n;
  // A body of exactly max bytes is kept: with max 10 and 6 bytes held, a chunk of 4 fits and one
  // of 5 cuts.
  if (sink->body->size() + len > sink->max) {
    sink->cut = true;
    sink->body->clear();
    return 0;  // ends the transfer: the body is too long to be of use
  }
  sink->body->append(data, len);
  return len;
}

// Called by the client about once a second, and more often while data flow.
int abort_when_stopped(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

}  // namespace

HttpAgent::HttpAgent(std::chrono::seconds timeout, AgentTrust trust) : timeout_(timeout), trust_(std::move(trust)) {
  // A function-local static is initialised once even when several threads make their first agents
  // together, and this comes before any handle exists.
  static CurlGlobal global;
  curl_ = curl_easy_init();
}

HttpAgent::~HttpAgent() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

std::expected<HttpAnswer, std::string> HttpAgent::send(std::string_view method, const std::string& url,
                                                       const std::vector<std::pair<std::string, std::string>>& headers,
                                                       std::optional<std::string_view> body, std::size_t max_body) {
  CURL* curl = static_cast<CURL*>(curl_);
  if (!curl) return std::unexpected("the HTTP client could not start");
  // Without the reset, a HEAD's no-body setting or pointers to the previous call's locals would
  // carry over into this request.
  curl_easy_reset(curl);
  HttpAnswer answer;
  Sink sink{&answer.body, max_body};
  char error[CURL_ERROR_SIZE] = {};
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  // No "Expect: 100-continue" pause before a body.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeout_.count()));
  // Connecting gets at most 15 seconds of the whole limit: a timeout of 60 gives 15, one of 10
  // gives 10.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, std::min<long>(static_cast<long>(timeout_.count()), 15L));
  // Keeps libcurl from using signals for its timeouts, which would not suit a process with many
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (stop_) {
    // libcurl calls the progress function only while NOPROGRESS is off.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abort_when_stopped);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(stop_));
  }
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, trust_.check_name ? 2L : 0L);
  std::string ca;
  if (trust_.ca_file) {
    ca = trust_.ca_file->string();
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    // Drops the default certificate directory, so that the given file is the only source of roots.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  const std::string m(method);
  if (m == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, m.c_str());
    const std::string_view b = body.value_or(std::string_view{});
    // The size is passed because a view need not end in a null byte. libcurl does not copy these
    // bytes, so the caller's body must outlive the transfer.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, b.data());
  }
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_slist_free_all(list);
  // An over-long body still counts as an answer: the caller gets the status, an empty body and
  // body_cut.
  if (rc == CURLE_WRITE_ERROR && sink.cut) {
    answer.body_cut = true;
    return answer;
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(std::string(stopped_text));
  if (rc != CURLE_OK) return std::unexpected(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
  return answer;
}

bool loopback_url(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host;
  // An IPv6 host contains colons itself, so it ends at the bracket and not at the first colon.
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(1, close - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  if (host == "localhost") return true;
  const std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, h.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace tarvik::server
