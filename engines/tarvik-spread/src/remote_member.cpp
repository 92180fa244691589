#include "tarvik-spread/remote_member.hpp"

#include <array>

namespace tarvik::spread {

std::string known_sqlstate(std::string_view code) {
  static constexpr std::array<std::string_view, 7> kPassed = {"40001", "55P03", "58030", "XX001",
                                                              "22003", "22023", "08006"};
  for (auto k : kPassed)
    if (code == k) return std::string(code);
  return std::string(sqlstate::internal_error);
}

SqlResult<Reply> RemoteMember::exchange(const Req& request) {
  if (!link_->is_online(member_))
    return std::unexpected(SqlError{std::string(sqlstate::connection_failure),
                                    "a server holding part of \"" + db_ + "\" is not answering"});
  const std::string body = spread_call_serialize(request);
  auto answer = link_->call(member_, body, std::chrono::duration_cast<std::chrono::milliseconds>(kCallLimit));
  if (!answer && mesh::is_over_frame_limit(answer.error()))
    // Refused before anything was sent, and it would be every time: the statement fails.
    return std::unexpected(SqlError{std::string(sqlstate::program_limit_exceeded),
                                    "too much to pass between the servers of \"" + db_ + "\" at once: " +
                                        answer.error()});
  if (!answer)
    return std::unexpected(SqlError{std::string(sqlstate::connection_failure),
                                    "a server holding part of \"" + db_ + "\" did not answer: " + answer.error()});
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
SqlResult<T> RemoteMember::call(const Req& request) {
  Reply reply = TARVIK_TRY(exchange(request));
  auto v = mesh::decode_mesh<T, C>(std::get<Reply::Ok>(reply.result).json);
  if (!v) return std::unexpected(wrong_shape(v.error()));
  return std::move(*v);
}

SqlResult<std::optional<std::string>> RemoteMember::get(const std::string& tree, const std::string& key) {
  return call<std::optional<std::string>, OptionalBytesCodec>(req::Get{db_, version_, tree, key});
}

SqlResult<std::vector<std::pair<std::string, std::string>>> RemoteMember::scan(const std::string& tree,
                                                                               const Bound& start, const Bound& end,
                                                                               bool reverse, std::size_t limit) {
  return call<std::vector<KeyValue>, KeyValuesCodec>(req::Scan{db_, version_, tree, start, end, reverse, limit});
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
  return call<bool>(req::CommitOne{db_, version_, checks, writes});
}

SqlResult<bool> RemoteMember::validate(const std::vector<Check>& checks) {
  return call<bool>(req::Validate{db_, version_, checks});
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
