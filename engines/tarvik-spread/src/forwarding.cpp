/*
 * Decides whether a request belongs to another member and shapes what passes between the two.
 * forward_target reads the path: a database name goes to the caller's lookup, a transaction id to
 * ForwardedTransactions, whose entries are written by remember and read by home under one mutex.
 * Headers are filtered in both directions, and forward_outcome turns the result of the mesh call
 * into an answer or an SQL error.
 */
#include "tarvik-spread/forwarding.hpp"

#include <algorithm>
#include <cctype>

#include "tarvik-json/reader.hpp"
#include "tarvik-spread/distributed_commit.hpp"

namespace tarvik::spread {

std::optional<MemberId> ForwardedTransactions::home(const std::string& txid, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(txid);
  if (it == entries_.end()) return std::nullopt;
  // A lookup counts as use and restarts the idle time, so a transaction still in use is not swept
  // by remember.
  it->second.second = now;
  return it->second.first;
}

void ForwardedTransactions::remember(const std::string& txid, MemberId member, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // The sweep runs before the insert. home does not check the age itself, so an entry past kIdle
  // is still found until the next remember.
  std::erase_if(entries_, [&](const auto& e) { return now - e.second.second >= kIdle; });
  entries_.insert_or_assign(txid, std::pair{member, now});
}

std::optional<MemberId> forward_target(std::string_view path, MemberId me,
                                       const std::function<std::optional<MemberId>(const std::string&)>& spread_home,
                                       ForwardedTransactions& transactions) {
  if (!path.starts_with("/v1/")) return std::nullopt;
  std::string_view rest = path.substr(4);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view kind = rest.substr(0, slash);
  std::string_view name = rest.substr(slash + 1);
  // For "/v1/db/shop/tx" the kind is "db" and the name "shop". Without a further slash find gives
  // npos, and substr then keeps the whole rest.
  name = name.substr(0, name.find('/'));
  std::optional<MemberId> candidate;
  if (kind == "db" || kind == "databases") candidate = spread_home(std::string(name));
  else if (kind == "tx") candidate = transactions.home(std::string(name));
  // No target means the request is handled here: an unknown kind, a name or id without a known
  // home, or a home that is this member.
  if (!candidate || *candidate == me) return std::nullopt;
  return candidate;
}

bool served_here(std::string_view path, bool carries_forwarded_header) {
  // A request passed on once is served where it lands, so members that disagree about a home
  // cannot send it round in circles.
  return carries_forwarded_header || (path.size() >= 3 && path.ends_with("/ws"));
}

bool begins_interactive(std::string_view method, std::string_view path) {
  // The slash count pins the shape: "/v1/db/shop/tx" has four, while "/v1/db/shop/a/tx" has five
  // and does not match.
  return method == "POST" && path.starts_with("/v1/db/") && path.ends_with("/tx") &&
         std::count(path.begin(), path.end(), '/') == 4;
}

namespace {

bool visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7e);
  });
}

std::string lower(std::string s) {
  // The cast is needed because std::tolower is undefined for negative char values.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::pair<std::string, std::string>> kept_headers(const std::vector<std::pair<std::string, std::string>>& in,
                                                              std::initializer_list<std::string_view> framing) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : in) {
    std::string n = lower(name);
    // Names in `framing` must be lower case, as they are compared with the lowered name. A header
    // whose value has a byte outside tab and 0x20 to 0x7e is dropped alone; the others still go
    // through.
    if (std::find(framing.begin(), framing.end(), n) != framing.end() || !visible_ascii(value)) continue;
    out.emplace_back(std::move(n), value);
  }
  return out;
}

}  // namespace

Passed make_passed(std::string method, std::string uri, const std::vector<std::pair<std::string, std::string>>& headers,
                   std::string body) {
  if (uri.empty()) uri = "/";
  return Passed{std::move(method), std::move(uri),
                kept_headers(headers, {"host", "connection", "content-length", "transfer-encoding"}), std::move(body)};
}

std::vector<std::pair<std::string, std::string>> passed_back_headers(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  // Unlike in make_passed, "host" is not filtered out here.
  return kept_headers(headers, {"connection", "content-length", "transfer-encoding"});
}

std::expected<Answer, ForwardFailure> forward_outcome(const mesh::CallOutcome& call) {
  auto failed = [](const std::string& why) {
    return std::unexpected(ForwardFailure{503, std::string(sqlstate::connection_failure),
                                          "the database's home server did not answer (" + why + "); run again"});
  };
  // The two special cases must be tested before the general one, whose message invites the client
  // to run the request again.
  if (!call) {
    // Nothing was sent, and sending it again would fail the same way.
    if (mesh::is_over_frame_limit(call.error()))
      return std::unexpected(ForwardFailure{413, std::string(sqlstate::program_limit_exceeded),
                                            "the request is too large to pass on to the database's home server (" +
                                                call.error() + "); send it there"});
    // Sent, and then no answer (this member's own stop included): the home may have run it.
    if (mesh::is_sent_without_answer(call.error()))
      return std::unexpected(ForwardFailure{503, kOutcomeUnknownState, kOutcomeUnknownMessage});
    return failed(call.error());
  }
  auto a = passed_answer_from_reply(*call);
  if (!a) return failed(a.error());
  return std::move(*a);
}

// Only three-digit codes go to the client: 99 or 1000 becomes 502.
unsigned client_status(const Answer& a) { return a.status >= 100 && a.status <= 999 ? a.status : 502; }

std::optional<std::string> begun_transaction_id(std::string_view body) {
  json::JsonReader r(body);
  auto v = r.read_value();
  if (!v || !r.finish() || !v->is_object()) return std::nullopt;
  const auto* id = v->as_object().find("id");
  if (!id || !id->is_string()) return std::nullopt;
  return std::string(id->as_string());
}

}  // namespace tarvik::spread
