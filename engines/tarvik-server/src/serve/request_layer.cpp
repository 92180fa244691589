#include "serve/request_layer.hpp"

#include <chrono>

#include "flow/flow_producers.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "api/tx_registry.hpp"
#include "http/request_stats.hpp"

namespace tarvik::server {

namespace {

std::vector<std::string_view> path_segments(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string_view> out;
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

std::optional<RequestTarget> request_event_target(AppState& state, boost::beast::http::verb method,
                                                  std::string_view path) {
  auto seg = path_segments(path);
  RequestTarget t;
  std::vector<std::string_view> area;
  if (seg.size() >= 4 && seg[0] == "v1" && seg[1] == "db") {
    t.database = seg[2];
    area.assign(seg.begin() + 3, seg.end());
  } else if (seg.size() >= 3 && seg[0] == "v1" && seg[1] == "tx") {
    auto db = state.transactions->database_of(std::string(seg[2]));
    if (!db) return std::nullopt;
    t.database = *db;
    area.push_back("tx");
    area.insert(area.end(), seg.begin() + 3, seg.end());
  } else {
    return std::nullopt;
  }
  const std::string_view first = area.front();
  if (first == "tx" || first == "query" || first == "transaction")
    t.label = "halvenrow";
  else if (first == "cache")
    t.label = "cache";
  else if (first == "objects" || first == "buckets")
    t.label = "objects";
  else if (first == "search" && method == boost::beast::http::verb::get)
    t.label = "search";
  else
    return std::nullopt;
  for (std::size_t i = 0; i < area.size(); ++i) {
    if (i) t.area += '/';
    t.area += area[i];
  }
  return t;
}


bool is_long_poll(std::string_view path, std::string_view query) {
  if (path == "/v1/loadtest/ai" || path == "/v1/replication/records" || path.ends_with("/join")) return true;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (param.size() >= 5 && param.starts_with("wait=")) return true;
  }
  return false;
}

bool counts_in_stats(std::string_view path, bool long_poll) {
  return path.size() >= 4 && path.starts_with("/v1/") && path != "/v1/health" && !long_poll;
}

Service request_layer(std::shared_ptr<AppState> state, Service inner) {
  return [state = std::move(state), inner = std::move(inner)](Request& req) -> asio::awaitable<Reply> {
    std::string method = req.method_text;
    std::string path = req.path;
    bool long_poll = is_long_poll(req.path, req.query);
    // Looked up before the handler runs: a commit or rollback ends the transaction it names.
    auto target = request_event_target(*state, req.method, path);
    auto start = std::chrono::steady_clock::now();

    Reply reply = co_await inner(req);

    auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed.count() < 0) elapsed = {};
    auto micros = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
    auto status = static_cast<std::uint16_t>(reply.msg.result_int());
    if (counts_in_stats(path, long_poll)) state->stats->record_request(status, micros);
    if (target && state->blocking) {
      // After the answer has gone where the request was served on a blocking thread; handing
      // these few microseconds to another thread would cost each request a wake-up.
      const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
      state->blocking->post_after_this(
          [state, caller = request_caller(req.headers), target = std::move(*target), ms, status] {
            publish_request_event(*state, caller, target, ms, status);
          });
    }

    // Nothing is cached but public object reads, whose handler chose their caching; every
    // other answer (console files included) leaves with "no-store" whatever its handler set.
    if (!path.starts_with("/o/") || reply.msg.find(http::field::cache_control) == reply.msg.end())
      reply.msg.set(http::field::cache_control, "no-store");
    reply.msg.set("x-content-type-options", "nosniff");
    // Served over TLS, browsers are told to come back only that way, so a later link or typed
    // address in plain HTTP cannot strip the console's session cookie in transit.
    if (state->http_tls) reply.msg.set(http::field::strict_transport_security, "max-age=31536000");

    std::uint64_t ms = micros / 1000;
    if (reply.error_log) {
      log_info("tarvik::api", "request",
               {{"method", method}, {"path", path}, {"status", unsigned(status)}, {"ms", ms}, {"error", *reply.error_log}});
    } else {
      log_info("tarvik::api", "request", {{"method", method}, {"path", path}, {"status", unsigned(status)}, {"ms", ms}});
    }
    co_return reply;
  };
}

}  // namespace tarvik::server
