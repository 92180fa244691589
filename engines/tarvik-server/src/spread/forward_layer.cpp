#include "spread/forward_layer.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <cctype>
#include <chrono>
#include <functional>
#include <future>

#include "access/credential_lockout.hpp"
#include "cluster/cluster_slot.hpp"
#include "http/error_note.hpp"
#include "http/json_out.hpp"
#include "objects/object_access.hpp"
#include "runtime/runtime.hpp"
#include "spread/spread_lookup.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "tarvik-spread/forwarding.hpp"
#include "tarvik-storage/engine.hpp"

namespace tarvik::server {

namespace {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// How long a request for a name this member has not heard of waits for the cluster's news.
constexpr std::chrono::milliseconds kNewsWait{1500};
// How long a pass waits for a home that is not online to be seen again before it gives up.
constexpr std::chrono::milliseconds kHomeOnlineWait{3000};

std::optional<mesh::MemberId> target_of(const AppState& state, const std::shared_ptr<mesh::Node>& node,
                                        std::string_view path) {
  if (!node || !state.cluster) return std::nullopt;
  return spread::forward_target(
      path, node->id(),
      [&](const std::string& name) -> std::optional<mesh::MemberId> {
        auto layout = node->spread_db(name);
        if (!layout) return std::nullopt;
        return layout->home;
      },
      state.cluster->forwarded_transactions());
}

// Polls `done` on the request's own executor, never blocking a worker, until it holds or the
// limit passes.
asio::awaitable<bool> poll_until(std::function<bool()> done, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) co_return false;
    timer.expires_after(std::chrono::milliseconds(25));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// A database name this member has not heard of may be one that the cluster has and this member
// has not applied yet: right after its start, until it has caught up, or for the moment a new
// database takes to reach it. Such a request waits for that (bounded) before it is served here,
// where it would find no database and no key.
asio::awaitable<void> hear_of(std::shared_ptr<AppState> state, std::shared_ptr<mesh::Node> node, std::string path) {
  const std::string name = lockout_target(path);
  if (name.empty() || node->spread_db(name) || state->engine->database(name)) co_return;
  if (!node->caught_up()) {
    co_await poll_until([&] { return node->caught_up(); }, kReadyWait);
    co_return;
  }
  const auto mark = node->sync_mark();
  if (!mark) co_return;  // the leader: what it has is the cluster's
  co_await poll_until([&] {
    const auto now = node->sync_mark();
    return !now || *now > *mark + 1 || node->spread_db(name);
  }, kNewsWait);
}

Reply failure_reply(unsigned status, std::string_view code, std::string_view message) {
  std::string body = "{\"error\":{\"code\":";
  json_append_string(body, code);
  body += ",\"message\":";
  json_append_string(body, message);
  body += "}}";
  Reply r = json_reply(static_cast<http::status>(status), std::move(body));
  r.error_log = std::string(code) + " " + std::string(message.substr(0, 200));
  return r;
}

HeaderPairs pairs_of(const http::fields& fields) {
  HeaderPairs out;
  for (const auto& f : fields) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

bool is_token(std::string_view s) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  if (s.empty()) return false;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (!(std::isalnum(b) || extra.find(c) != std::string_view::npos)) return false;
  }
  return true;
}

// No control byte but tab, and no DEL.
bool is_header_value(std::string_view v) {
  for (char c : v) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) return false;
  }
  return true;
}

Reply reply_of_answer(const spread::Answer& a) {
  Reply r;
  r.msg.result(spread::client_status(a));
  r.msg.version(11);
  for (const auto& [name, value] : a.headers)
    if (is_token(name) && is_header_value(value)) r.msg.insert(name, value);
  r.msg.body() = a.body;
  return r;
}

asio::awaitable<Reply> run_service(std::shared_ptr<const PassedRouter> router, Request req) {
  co_return co_await router->service(req);
}

// A body sent from a file, read whole when it fits the pass, from where the file stands (a
// range starts inside it).
std::optional<std::string> file_body(const FileBody& f) {
  if (f.length > spread::kLargestPassedBody) return std::nullopt;
  const off_t at = ::lseek(f.fd, 0, SEEK_CUR);
  const off_t start = at > 0 ? at : 0;
  std::string out(f.length, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(f.fd, out.data() + got, out.size() - got, start + static_cast<off_t>(got));
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace

std::optional<std::size_t> pass_body_limit(const AppState& state, std::string_view path) {
  if (spread::served_here(path, false)) return std::nullopt;
  if (!target_of(state, cluster_node(state), path)) return std::nullopt;
  return spread::kLargestPassedBody;
}

Service forward_layer(std::shared_ptr<AppState> state, std::shared_ptr<const Router> router, Service inner) {
  return [state, router, inner = std::move(inner)](Request& req) -> asio::awaitable<Reply> {
    const bool marked = req.headers.find(spread::kForwardedHeader) != req.headers.end();
    std::optional<mesh::MemberId> target;
    std::shared_ptr<mesh::Node> node;
    if (!spread::served_here(req.path, marked)) {
      node = cluster_node(*state);
      target = target_of(*state, node, req.path);
      if (!target && node && state->cluster && state->engine) {
        co_await hear_of(state, node, req.path);
        target = target_of(*state, node, req.path);
      }
    }
    if (!target || !node || !state->blocking) {
      // Read under a pass's limit when its head looked like one: the local route's own limit
      // still stands.
      if (req.body_refusal == BodyRefusal::none && !req.body_stream) {
        const auto limit = router->route_body_limit(req.method, req.path);
        if (limit && req.body.size() > *limit) req.body_refusal = BodyRefusal::too_large;
      }
      co_return co_await inner(req);
    }
    // A home that is down is not sent anything: the request never leaves, and the client hears
    // so at once. One that is coming back gets a moment to be seen again.
    if (!node->is_online(*target) &&
        !co_await poll_until([&] { return node->is_online(*target); }, kHomeOnlineWait)) {
      Reply r = failure_reply(503, sqlstate::connection_failure, "the home is not reachable; try again");
      r.msg.set(http::field::retry_after, "1");
      co_return r;
    }
    std::optional<std::string> body;
    if (req.body_refusal == BodyRefusal::none) body = co_await collect_body_limited(req, spread::kLargestPassedBody);
    if (!body)
      co_return failure_reply(413, sqlstate::invalid_parameter_value,
                              "the request is too large to pass on to the database's home server; send it there");
    const std::string method = req.method_text.empty() ? std::string(http::to_string(req.method)) : req.method_text;
    spread::Passed passed = spread::make_passed(method, req.target, pairs_of(req.headers), std::move(*body));
    // Names come lower-cased: a client's own client header goes, and this member's takes its place.
    std::erase_if(passed.headers, [](const auto& h) { return h.first == spread::kClientHeader; });
    if (const std::string client = lockout_address(req); !client.empty())
      passed.headers.emplace_back(spread::kClientHeader, client);
    const bool begins = spread::begins_interactive(method, req.path);
    std::string wire = spread::passed_call_serialize(passed);
    auto call = [node, to = *target, wire = std::move(wire)] {
      return node->call(to, wire, std::chrono::duration_cast<std::chrono::milliseconds>(spread::kPassTimeLimit));
    };
    const mesh::CallOutcome outcome = co_await on_blocking_pool(*state->blocking, std::move(call));
    auto answer = spread::forward_outcome(outcome);
    if (!answer) co_return failure_reply(answer.error().status, answer.error().code, answer.error().message);
    Reply r = reply_of_answer(*answer);
    const unsigned status = r.msg.result_int();
    if (begins && status >= 200 && status <= 299)
      if (auto id = spread::begun_transaction_id(r.msg.body()))
        state->cluster->forwarded_transactions().remember(*id, *target);
    co_return r;
  };
}

std::expected<spread::Answer, std::string> receive_passed(AppState& state, const spread::Passed& passed) {
  auto router = state.cluster ? state.cluster->passed_router() : nullptr;
  if (!router) return std::unexpected(std::string("this server is starting"));
  auto node = cluster_node(state);
  if (!node) return std::unexpected(std::string("this server is not in a cluster"));
  if (!is_token(passed.method)) return std::unexpected(std::string("invalid HTTP method"));
  Request req;
  req.method = http::string_to_verb(passed.method);
  req.method_text = passed.method;
  req.target = passed.uri.empty() ? "/" : passed.uri;
  if (req.target.front() != '/' || !is_header_value(req.target) || req.target.find(' ') != std::string::npos)
    return std::unexpected("invalid request target \"" + req.target + "\"");
  const auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  if (req.path.empty()) req.path = "/";
  for (const auto& [name, value] : passed.headers) {
    if (!is_token(name)) return std::unexpected("invalid header name \"" + name + "\"");
    if (!is_header_value(value)) return std::unexpected("invalid value of header \"" + name + "\"");
    // The client's address stands for the peer: its failed credentials count as its own.
    if (name == spread::kClientHeader) {
      boost::system::error_code ec;
      const auto address = asio::ip::make_address(value, ec);
      if (!ec) req.peer = asio::ip::tcp::endpoint(address, 0);
      continue;
    }
    req.headers.insert(name, value);
  }
  req.headers.set(spread::kForwardedHeader, "1");
  req.body = passed.body;
  req.client_gone = [] { return false; };
  Reply reply;
  // The home's own routes keep their body limits: a pass may carry more than they take. The
  // client hears so as of any other failure, in the API's JSON error form.
  if (const auto limit = router->router->route_body_limit(req.method, req.path); limit && req.body.size() > *limit) {
    reply = error_note_response({"the request body is " + std::to_string(req.body.size()) +
                                     " bytes, over this endpoint's limit of " + std::to_string(*limit) + " bytes",
                                 std::string(sqlstate::program_limit_exceeded)});
    reply.msg.result(http::status::payload_too_large);
  } else {
    auto done = asio::co_spawn(node->runtime().executor, run_service(router, std::move(req)), asio::use_future);
    try {
      reply = done.get();
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }
  std::optional<std::string> body;
  if (reply.file) body = file_body(*reply.file);
  else if (reply.msg.body().size() <= spread::kLargestPassedBody) body = std::move(reply.msg.body());
  if (!body) return std::unexpected(std::string("the answer is too large to pass back; ask the database's home server"));
  spread::Answer a;
  a.status = static_cast<std::uint16_t>(reply.msg.result_int());
  a.headers = spread::passed_back_headers(pairs_of(reply.msg.base()));
  a.body = std::move(*body);
  return a;
}

}  // namespace tarvik::server
