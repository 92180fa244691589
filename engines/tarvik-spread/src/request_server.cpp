/*
 * Answers requests about spread databases with reply text. serve_spread_request_now handles small
 * reads and votes that the store can answer at once, and returns nothing for the rest;
 * serve_spread_request takes any request, handling Http and Login before a store is opened and
 * passing the others to Runner. Store errors travel inside the reply, while a body that cannot be
 * decoded makes the call itself fail.
 */
#include "tarvik-spread/request_server.hpp"

#include <algorithm>
#include <numeric>

namespace tarvik::spread {

namespace {

template <class T, class C = json::JsonCodec<T>>
std::string ok(const T& v) {
  return write_reply_ok(ok_json<T, C>(v));
}

std::string err(const SqlError& e) { return write_reply_err(e.code, e.message); }

template <class T, class C = json::JsonCodec<T>>
std::string answer(SqlResult<T> r) {
  return r ? ok<T, C>(*r) : err(r.error());
}

// Success without a value is sent as null, which RemoteMember reads back with NullCodec.
std::string answer_null(SqlResult<void> r) { return r ? write_reply_ok("null") : err(r.error()); }

// Has an overload for each kind of request, so std::visit does not compile until a new kind gets
// one too. The codec an overload writes with must match the one RemoteMember reads with, as
// KeyValuesCodec does for Scan.
struct Runner {
  SpreadStore& s;

  std::string operator()(const req::Get& q) {
    return answer<std::optional<std::string>, OptionalBytesCodec>(s.get(q.version, q.tree, q.key));
  }
  std::string operator()(const req::Scan& q) {
    return answer<std::vector<KeyValue>, KeyValuesCodec>(s.scan(q.version, q.tree, q.start, q.end, q.reverse, q.limit));
  }
  std::string operator()(const req::Prepare& q) {
    return answer<bool>(s.prepare(q.version, q.txid, q.primary, q.checks, q.writes));
  }
  std::string operator()(const req::Commit& q) { return answer_null(s.commit(q.txid)); }
  std::string operator()(const req::Abort& q) { return answer_null(s.abort(q.txid)); }
  std::string operator()(const req::CommitOne& q) { return answer<bool>(s.commit_one(q.version, q.checks, q.writes)); }
  std::string operator()(const req::Validate& q) { return answer<bool>(s.validate(q.version, q.checks)); }
  std::string operator()(const req::Decide& q) { return answer<bool>(s.decide(q.txid, q.commit)); }
  std::string operator()(const req::Reserve& q) { return answer<std::int64_t>(s.reserve(q.name, q.n, q.at_least)); }
  std::string operator()(const req::SetCounter& q) { return answer_null(s.set_counter(q.name, q.value)); }
  std::string operator()(const req::Pending&) { return ok<std::vector<PendingTx>, PendingListCodec>(s.pending()); }
  std::string operator()(const req::Trim& q) { return answer<std::uint64_t>(s.trim(q.tree, q.keep)); }
  std::string operator()(const req::Count&) {
    auto counts = s.key_counts();
    if (!counts) return err(counts.error());
    // The sum takes the type of its starting value; a plain 0 would add up in int.
    return ok<std::uint64_t>(std::accumulate(counts->begin(), counts->end(), std::uint64_t{0}));
  }
  std::string operator()(const req::ExportBegin& q) { return answer<std::uint64_t>(s.export_begin(q.slots)); }
  std::string operator()(const req::ExportPage& q) {
    return answer<std::vector<KeyValue>, KeyValuesCodec>(s.export_page(q.id, q.after, q.limit));
  }
  std::string operator()(const req::ExportDirty& q) {
    return answer<std::optional<std::vector<KeyMaybeValue>>, OptionalOf<KeyMaybeValuesCodec>>(s.export_dirty(q.id));
  }
  std::string operator()(const req::ExportEnd& q) {
    s.export_end(q.id);
    return write_reply_ok("null");
  }
  std::string operator()(const req::Import& q) { return answer_null(s.import(q.entries)); }
  std::string operator()(const req::DropSlots& q) { return answer<bool>(s.drop_slots(q.slots)); }
  std::string operator()(const req::GetMany& q) {
    // The answer may hold fewer values than keys. RemoteMember::get_many then asks again from the
    // first key without a value: after three values for five keys, the next request starts at the
    // fourth. An answer with no values fails the whole read.
    return answer<std::vector<std::optional<std::string>>, ListOf<OptionalBytesCodec>>(
        s.get_many(q.version, q.tree, q.keys, kGetManyReplyBudget));
  }
  std::string operator()(const req::Stage& q) {
    // Parts may arrive in any order, since the sender keeps two under way; PrepareStaged or
    // CommitStaged with the same txid then states how many there are.
    s.stage(q.txid, q.part, q.checks, q.writes);
    return write_reply_ok("null");
  }
  std::string operator()(const req::PrepareStaged& q) {
    return answer<bool>(s.prepare_staged(q.version, q.txid, q.primary, q.parts));
  }
  std::string operator()(const req::CommitStaged& q) {
    return answer<bool>(s.commit_staged(q.version, q.txid, q.parts));
  }
  std::string operator()(const req::Http&) { return {}; }  // answered before a store is opened
  std::string operator()(const req::Login&) { return {}; }  // the same
};

// The requests answered at once, and none of another kind or size.
struct AtOnce {
  SpreadStore& s;

  std::optional<std::string> operator()(const req::Get& q) {
    auto r = s.get_now(q.version, q.tree, q.key);
    // An empty r means the store gives no answer now; an error from the store is still an answer
    // and is sent.
    if (!r) return std::nullopt;
    return answer<std::optional<std::string>, OptionalBytesCodec>(std::move(*r));
  }
  std::optional<std::string> operator()(const req::GetMany& q) {
    if (q.keys.size() > kAnsweredAtOnceMost) return std::nullopt;
    auto r = s.get_many_now(q.version, q.tree, q.keys, kGetManyReplyBudget);
    if (!r) return std::nullopt;
    return answer<std::vector<std::optional<std::string>>, ListOf<OptionalBytesCodec>>(std::move(*r));
  }
  std::optional<std::string> operator()(const req::Validate& q) {
    // A range check reads every row of its range: it may be long.
    if (q.checks.size() > kAnsweredAtOnceMost ||
        std::ranges::any_of(q.checks, [](const Check& c) { return std::holds_alternative<RangeCheck>(c); }))
      return std::nullopt;
    auto r = s.validate_now(q.version, q.checks);
    if (!r) return std::nullopt;
    return answer<bool>(std::move(*r));
  }
  // The overloads above win for their own kinds; all others land here and are left to
  // serve_spread_request.
  std::optional<std::string> operator()(const auto&) { return std::nullopt; }
};

// Whether a request body names one of the variants AtOnce answers, read from its first bytes
// so that the others are not decoded twice.
bool may_answer_at_once(std::string_view body) {
  // The closing quote is part of each name, so Get does not match a longer name that begins with
  // it. A body with leading space matches none and merely takes the ordinary way.
  for (std::string_view name : {std::string_view("{\"Get\""), std::string_view("{\"GetMany\""),
                                std::string_view("{\"Validate\"")})
    if (body.starts_with(name)) return true;
  return false;
}

}  // namespace

std::optional<mesh::CallOutcome> serve_spread_request_now(std::string_view body, const StoreFinder& find_store) {
  if (!may_answer_at_once(body)) return std::nullopt;
  auto request = decode_req(body);
  // A malformed body is not reported here: serve_spread_request decodes the body itself and
  // returns the error.
  if (!request) return std::nullopt;
  // The pointer leads into request, which must stay alive and unchanged while db is used. The
  // requires test lets one lambda compile for kinds without a db as well.
  const std::string* db = std::visit([](const auto& q) -> const std::string* {
    if constexpr (requires { q.db; }) return &q.db;
    else return nullptr;
  }, *request);
  if (!db) return std::nullopt;
  auto store = find_store(*db);
  if (!store) return std::nullopt;
  auto out = std::visit(AtOnce{*store}, *request);
  if (!out) return std::nullopt;
  return mesh::CallOutcome(std::move(*out));
}

mesh::CallOutcome serve_spread_request(std::string_view body, const StoreOpener& open_store,
                                       const PassedRunner& run_passed, const LoginChecker& check_login) {
  auto request = decode_req(body);
  if (!request) return std::unexpected(std::move(request.error()));
  if (const auto* http = std::get_if<req::Http>(&*request)) {
    if (!run_passed) return write_reply_err(sqlstate::connection_failure, "this server is starting");
    auto a = run_passed(http->value);
    if (!a) return write_reply_err(sqlstate::connection_failure, a.error());
    return passed_answer_reply(*a);
  }
  if (const auto* login = std::get_if<req::Login>(&*request)) {
    if (!check_login) return write_reply_err(sqlstate::connection_failure, "this server is starting");
    return answer<std::string>(check_login(*login));
  }
  // The reference must outlive the lambda, so a kind without a db returns a static string and not
  // a temporary.
  const std::string& db = std::visit([](const auto& q) -> const std::string& {
    if constexpr (requires { q.db; }) return q.db;
    else {
      static const std::string none;
      return none;
    }
  }, *request);
  auto store = open_store(db);
  if (!store) return err(store.error());
  return std::visit(Runner{**store}, *request);
}

}  // namespace tarvik::spread
