#include "tarvik-spread/remote_member.hpp"

#include <array>
#include <deque>
#include <future>
#include <system_error>

#include "tarvik-core/session/statement_interrupt.hpp"
#include "tarvik-spread/distributed_commit.hpp"
#include "text_size.hpp"

namespace tarvik::spread {

std::string known_sqlstate(std::string_view code) {
  static constexpr std::array<std::string_view, 7> kPassed = {"40001", "55P03", "58030", "XX001",
                                                              "22003", "22023", "08006"};
  for (auto k : kPassed)
    if (code == k) return std::string(code);
  return std::string(sqlstate::internal_error);
}

SqlResult<Reply> RemoteMember::exchange(const Req& request, bool* in_doubt) {
  if (!link_->is_online(member_))
    return std::unexpected(SqlError{std::string(sqlstate::connection_failure),
                                    "a server holding part of \"" + db_ + "\" is not answering"});
  // The statement this works for stops waiting for the member when it is cancelled or its time
  // limit passes, as it stops anywhere else: a member that hangs would hold it until the member
  // is seen to be gone.
  const core::StatementInterrupt* interrupt = core::current_interrupt();
  std::stop_token stop;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kCallLimit);
  if (interrupt) {
    stop = interrupt->stop_token();
    deadline = interrupt->deadline();
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) return std::unexpected(interrupt->stopped_before_running());
      limit = std::min(limit, left);
    }
  }
  const std::string body = spread_call_serialize(request);
  auto answer = link_->call(member_, body, limit, stop);
  if (!answer && mesh::is_over_frame_limit(answer.error()))
    // Refused before anything was sent, and it would be every time: the statement fails.
    return std::unexpected(SqlError{std::string(sqlstate::program_limit_exceeded),
                                    "too much to pass between the servers of \"" + db_ + "\" at once: " +
                                        answer.error()});
  if (!answer) {
    if (in_doubt) *in_doubt = mesh::is_sent_without_answer(answer.error());
    if (interrupt && (stop.stop_requested() || (deadline && std::chrono::steady_clock::now() >= *deadline)))
      return std::unexpected(interrupt->stopped_before_running());
    return std::unexpected(SqlError{std::string(sqlstate::connection_failure),
                                    "a server holding part of \"" + db_ + "\" did not answer: " + answer.error()});
  }
  auto reply = decode_reply(*answer);
  if (!reply) return std::unexpected(SqlError{std::string(sqlstate::internal_error), reply.error()});
  if (auto* e = std::get_if<Reply::Err>(&reply->result))
    return std::unexpected(SqlError{known_sqlstate(e->code), std::move(e->message)});
  return std::move(*reply);
}

namespace {

// The reader's description of an Ok value of the wrong shape, without its place: the place
// would be one inside the value, which the caller never saw as text.
SqlError wrong_shape(const json::JsonError& e) { return SqlError{std::string(sqlstate::internal_error), e.message}; }

}  // namespace

template <class T, class C>
SqlResult<T> RemoteMember::call(const Req& request, bool* in_doubt) {
  Reply reply = TARVIK_TRY(exchange(request, in_doubt));
  auto v = mesh::decode_mesh<T, C>(std::get<Reply::Ok>(reply.result).json);
  if (!v) return std::unexpected(wrong_shape(v.error()));
  return std::move(*v);
}

SqlResult<std::optional<std::string>> RemoteMember::get(const std::string& tree, const std::string& key) {
  return call<std::optional<std::string>, OptionalBytesCodec>(req::Get{db_, version_, tree, key});
}

SqlResult<std::vector<std::optional<std::string>>> RemoteMember::get_many(const std::string& tree,
                                                                          const std::vector<std::string>& keys) {
  std::vector<std::optional<std::string>> out;
  out.reserve(keys.size());
  std::size_t next = 0;
  while (next < keys.size()) {
    req::GetMany q{db_, version_, tree, {}};
    for (std::size_t size = 64 + tree.size(); next + q.keys.size() < keys.size();) {
      const std::string& k = keys[next + q.keys.size()];
      size += bytes_text_size(k.size()) + 1;
      if (!q.keys.empty() && size > kBatchBodyBudget) break;
      q.keys.push_back(k);
    }
    auto values =
        TARVIK_TRY((call<std::vector<std::optional<std::string>>, ListOf<OptionalBytesCodec>>(Req{std::move(q)})));
    if (values.empty() || values.size() > keys.size() - next)
      return std::unexpected(SqlError{std::string(sqlstate::internal_error), "a batched read answered for other keys"});
    next += values.size();
    for (auto& v : values) out.push_back(std::move(v));
  }
  return out;
}

SqlResult<std::optional<std::uint64_t>> RemoteMember::stage_if_large(TxId txid, const std::vector<Check>& checks,
                                                                      const std::vector<Write>& writes) {
  std::size_t total = 128;
  for (const auto& c : checks) total += check_text_size(c) + 1;
  for (const auto& w : writes) total += write_text_size(w) + 1;
  if (total <= kBatchBodyBudget) return std::optional<std::uint64_t>();
  // Checks first, then writes, each part filled up to the budget; a single item larger than
  // that goes alone, and the frame limit decides whether it can travel at all. Two parts are
  // under way at a time, so that one is written while the member reads the one before; the
  // member keeps each under its number, in whatever order they come. The answer is that of
  // the first part that fails; a part in flight is waited for as `sent` goes.
  using Sent = std::future<SqlResult<std::monostate>>;
  std::deque<Sent> sent;
  core::StatementInterrupt* const interrupt = core::current_interrupt();
  auto send = [&](req::Stage q) -> SqlResult<void> {
    if (sent.size() >= 2) {
      Sent first = std::move(sent.front());
      sent.pop_front();
      TARVIK_TRY(first.get());
    }
    try {
      sent.push_back(std::async(std::launch::async, [this, interrupt, q = std::move(q)]() mutable {
        const core::InterruptScope scope(interrupt);
        return call<std::monostate, NullCodec>(Req{std::move(q)});
      }));
    } catch (const std::system_error&) {
      TARVIK_TRY((call<std::monostate, NullCodec>(Req{std::move(q)})));  // no thread to spare: here
    }
    return {};
  };
  std::uint64_t part = 0;
  std::size_t ci = 0, wi = 0;
  while (ci < checks.size() || wi < writes.size()) {
    req::Stage q{db_, txid, part, {}, {}};
    std::size_t size = 128;
    while (ci < checks.size()) {
      const std::size_t n = check_text_size(checks[ci]) + 1;
      if ((!q.checks.empty() || !q.writes.empty()) && size + n > kBatchBodyBudget) break;
      size += n;
      q.checks.push_back(checks[ci++]);
    }
    while (ci == checks.size() && wi < writes.size()) {
      const std::size_t n = write_text_size(writes[wi]) + 1;
      if ((!q.checks.empty() || !q.writes.empty()) && size + n > kBatchBodyBudget) break;
      size += n;
      q.writes.push_back(writes[wi++]);
    }
    TARVIK_TRY(send(std::move(q)));
    ++part;
  }
  for (; !sent.empty(); sent.pop_front()) TARVIK_TRY(sent.front().get());
  return std::optional<std::uint64_t>(part);
}

SqlResult<std::vector<std::pair<std::string, std::string>>> RemoteMember::scan(const std::string& tree,
                                                                               const Bound& start, const Bound& end,
                                                                               bool reverse, std::size_t limit) {
  auto page = call<std::vector<KeyValue>, KeyValuesCodec>(req::Scan{db_, version_, tree, start, end, reverse, limit});
  if (page || limit <= 1 || page.error().code != sqlstate::program_limit_exceeded) return page;
  // The page's answer would not fit in one frame: the same rows are asked for in halves, the
  // second from past the first's last key, until each half fits or a single row does not.
  const std::size_t half = limit / 2;
  auto rows = TARVIK_TRY(scan(tree, start, end, reverse, half));
  if (rows.size() < half) return rows;  // the range ended within the first half
  const Bound past = Bound::excluded(rows.back().first);
  auto rest = TARVIK_TRY(reverse ? scan(tree, start, past, reverse, limit - half)
                                 : scan(tree, past, end, reverse, limit - half));
  rows.insert(rows.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return rows;
}

SqlResult<std::uint64_t> RemoteMember::trim(const std::string& tree, std::uint64_t keep) {
  return call<std::uint64_t>(req::Trim{db_, tree, keep});
}

SqlResult<std::int64_t> RemoteMember::reserve(const std::string& name, std::uint64_t count, std::int64_t minimum) {
  if (count > static_cast<std::uint64_t>(INT64_MAX))
    return std::unexpected(SqlError{std::string(sqlstate::numeric_value_out_of_range), "sequence " + name + " is exhausted"});
  return call<std::int64_t>(req::Reserve{db_, name, static_cast<std::int64_t>(count), minimum});
}

SqlResult<void> RemoteMember::set_counter(const std::string& name, std::int64_t value) {
  TARVIK_TRY((call<std::monostate, NullCodec>(req::SetCounter{db_, name, value})));
  return {};
}

SqlResult<bool> RemoteMember::prepare(TxId txid, MemberId primary, const std::vector<Check>& checks,
                                      const std::vector<Write>& writes) {
  if (auto parts = TARVIK_TRY(stage_if_large(txid, checks, writes)))
    return call<bool>(req::PrepareStaged{db_, version_, txid, primary, *parts});
  return call<bool>(req::Prepare{db_, version_, txid, primary, checks, writes});
}

SqlResult<void> RemoteMember::commit(TxId txid) {
  TARVIK_TRY((call<std::monostate, NullCodec>(req::Commit{db_, txid})));
  return {};
}

SqlResult<void> RemoteMember::abort(TxId txid) {
  TARVIK_TRY((call<std::monostate, NullCodec>(req::Abort{db_, txid})));
  return {};
}

SqlResult<bool> RemoteMember::commit_one(const std::vector<Check>& checks, const std::vector<Write>& writes) {
  // Parts need an id to be kept under; no other member ever hears of this one.
  const TxId staging = random_txid();
  bool in_doubt = false;
  auto parts = TARVIK_TRY(stage_if_large(staging, checks, writes));
  auto done = parts ? call<bool>(req::CommitStaged{db_, version_, staging, *parts}, &in_doubt)
                    : call<bool>(req::CommitOne{db_, version_, checks, writes}, &in_doubt);
  // A commit that went out unanswered may be applied all the same (by a member that hung and
  // goes on, whose answer was lost, or that its caller stopped waiting for): the client is told
  // the outcome is not known, never to run the transaction again, which would apply it twice.
  if (!done && in_doubt) return std::unexpected(SqlError{kOutcomeUnknownState, kOutcomeUnknownMessage});
  return done;
}

SqlResult<bool> RemoteMember::validate(const std::vector<Check>& checks) {
  // A vote on reads alone keeps nothing on the member, so reads too many for one frame are
  // voted on in parts, in order, up to the first no. A check that still holds when its part is
  // asked has held since it was read, so every check of the earlier parts held then too: the
  // yes of the last part vouches for all of them together, as the members' votes in turn do.
  std::size_t total = 128;
  for (const auto& c : checks) total += check_text_size(c) + 1;
  if (total <= kBatchBodyBudget) return call<bool>(req::Validate{db_, version_, checks});
  std::size_t next = 0;
  while (next < checks.size()) {
    req::Validate q{db_, version_, {}};
    for (std::size_t size = 128; next < checks.size(); ++next) {
      const std::size_t n = check_text_size(checks[next]) + 1;
      if (!q.checks.empty() && size + n > kBatchBodyBudget) break;
      size += n;
      q.checks.push_back(checks[next]);
    }
    if (!TARVIK_TRY(call<bool>(Req{std::move(q)}))) return false;
  }
  return true;
}

SqlResult<bool> RemoteMember::decide(TxId txid, bool commit) { return call<bool>(req::Decide{db_, txid, commit}); }

SqlResult<std::vector<PendingTx>> RemoteMember::pending() {
  return call<std::vector<PendingTx>, PendingListCodec>(req::Pending{db_});
}

SqlResult<std::uint64_t> RemoteMember::export_begin(const std::vector<std::uint64_t>& slots) {
  return call<std::uint64_t>(req::ExportBegin{db_, slots});
}

SqlResult<std::vector<KeyValue>> RemoteMember::export_page(std::uint64_t id, const std::optional<std::string>& after,
                                                           std::uint64_t limit) {
  return call<std::vector<KeyValue>, KeyValuesCodec>(req::ExportPage{db_, id, after, limit});
}

SqlResult<std::optional<std::vector<KeyMaybeValue>>> RemoteMember::export_dirty(std::uint64_t id) {
  return call<std::optional<std::vector<KeyMaybeValue>>, OptionalOf<KeyMaybeValuesCodec>>(req::ExportDirty{db_, id});
}

SqlResult<void> RemoteMember::export_end(std::uint64_t id) {
  TARVIK_TRY((call<std::monostate, NullCodec>(req::ExportEnd{db_, id})));
  return {};
}

SqlResult<void> RemoteMember::import(const std::vector<KeyMaybeValue>& entries) {
  TARVIK_TRY((call<std::monostate, NullCodec>(req::Import{db_, entries})));
  return {};
}

SqlResult<bool> RemoteMember::drop_slots(const std::vector<std::uint64_t>& slots) {
  return call<bool>(req::DropSlots{db_, slots});
}

SqlResult<std::uint64_t> RemoteMember::count() { return call<std::uint64_t>(req::Count{db_}); }

}  // namespace tarvik::spread
