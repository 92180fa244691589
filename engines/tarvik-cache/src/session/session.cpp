// Session::handle: the connection-level rules in front of the store. Commands that concern the
// connection are answered here and skip the command table's checks; every other command goes
// to CacheStore::execute, which checks and runs it under the store lock.

#include "tarvik-cache/session.hpp"
#include "tarvik-cache/script/script.hpp"

#include <array>
#include <charconv>

#include "args.hpp"

namespace tarvik::cache {

namespace {

constexpr std::string_view kMask = "(redacted)";

// The whole text must be digits after at most one plus sign: "+5" gives 5, while "5x", "-1", "++5"
// and a value past 64 bits give nothing. The sign is removed by hand because from_chars does not
// accept a plus.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The comparison is exact, so the name has to arrive in lower case.
bool allowed_in_subscribe_mode(std::string_view name) {
  static constexpr std::array<std::string_view, 9> names = {
      "ping", "quit", "reset", "subscribe", "psubscribe", "ssubscribe", "unsubscribe", "punsubscribe", "sunsubscribe"};
  for (auto n : names)
    if (n == name) return true;
  return false;
}

// The count includes the command name. An arity of 2 fits exactly two words, and an arity of -3
// fits three words or more. The count is made signed so that it can be compared with the negated
// arity.
bool arity_fits(const CommandSpec& row, std::size_t n) {
  auto count = static_cast<std::int64_t>(n);
  return row.arity >= 0 ? count == row.arity : count >= -row.arity;
}

// Quotes at most the first ten arguments, so a huge request cannot make a huge error.
RespReply unknown_command_reply(const std::string& name, const Argv& request) {
  std::string args;
  for (std::size_t i = 1; i < request.size() && i <= 10; ++i) {
    if (i > 1) args += ' ';
    args += "'" + lossy_utf8(request[i]) + "'";
  }
  return RespReply::error("ERR unknown command '" + name + "', with args beginning with: " + args);
}

// Quotes, backslashes, CR and LF are escaped so that one argument cannot end its quotes early or
// break the monitor line in two.
void append_quoted(std::string& out, std::string_view arg) {
  out += '"';
  for (char c : lossy_utf8(arg)) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  out += '"';
}

}  // namespace

// Registration comes last because it reads the members set above: the user comes from identity_,
// since the parameter has already been moved from. The registry fills record_, which later touches
// hand back to it with the client id.
Session::Session(CacheStore store, SessionIdentity identity, std::string address, MessageSender sender,
                 CredentialCheck check_credential)
    : store_(std::move(store)),
      identity_(std::move(identity)),
      sender_(std::move(sender)),
      check_credential_(std::move(check_credential)) {
  client_id_ = store_.register_client(std::move(address), identity_.user, sender_, &record_, channel_space());
}

CommandContext Session::context(bool may_block) const {
  CommandContext ctx;
  ctx.key_prefix = key_prefix();
  fill_context(ctx, may_block);
  return ctx;
}

// Sets all that is cheap to refresh and leaves out the key prefix, so plain_context can keep its
// prefix and still get the current time and protocol.
void Session::fill_context(CommandContext& ctx, bool may_block) const {
  ctx.now_ms = now_ms();
  ctx.client_id = client_id_;
  ctx.protocol = protocol_;
  ctx.admin = identity_.admin;
  ctx.may_block = may_block;
}

// The reference points at a member that the next call overwrites, so it serves one run at a time.
// Blocking is allowed in it, as in run_prepared.
const CommandContext& Session::plain_context() {
  // The prefix is copied again only when the database changed; the rest is a few words.
  if (plain_ctx_.key_prefix.empty() || plain_ctx_db_ != db_) {
    plain_ctx_.key_prefix = key_prefix();
    plain_ctx_db_ = db_;
  }
  fill_context(plain_ctx_, true);
  return plain_ctx_;
}

// The context is a temporary, so the namespace is copied into a string before it goes away.
std::string Session::channel_space() const { return std::string(context(false).name_space()); }

// The counts and the MULTI flag are read at the time of the call, so a method that changes them
// must call this afterwards for the registry to see the new state.
void Session::touch(std::string_view command) {
  store_.touch_client(client_id_, command,
                      {db_, channels_.size(), patterns_.size(), queue_.has_value(), protocol_, record_});
}

// The session is idle here: no MULTI and no subscription. That is why the callers that depend on
// it can report 0 channels, 0 patterns and no MULTI to the registry as constants. An unknown name
// has no row and is not plain.
bool Session::runs_plain(const CommandSpec* row, std::size_t argc) const {
  return !queue_ && channels_.empty() && patterns_.empty() && row && !row->has(CMD_CONNECTION) &&
         arity_fits(*row, argc);
}

// Remembers the last command found, keyed by its exact bytes, so a run of the same command skips
// the table lookup; "GET" after "get" is looked up again. The row and name are written together
// and must stay a pair. A null result means that the request has to go through handle.
const CommandSpec* Session::plain_row(const Argv& request) const {
  if (request.empty()) return nullptr;
  const CommandSpec* row = last_row_;
  if (!row || !same_bytes(request[0], last_name_)) {
    row = CommandSpec::find_ignore_case(request[0]);
    // Only a name that was found is kept: the names of commands are short.
    if (row) {
      last_row_ = row;
      last_name_ = request[0];
    }
  }
  return runs_plain(row, request.size()) ? row : nullptr;
}

bool Session::runs_script(const Argv& request) {
  if (request.empty()) return false;
  const CommandSpec* row = CommandSpec::find_ignore_case(request[0]);
  return row && runs_script(*row, request);
}

// Of the scripting group, SCRIPT never counts and FUNCTION counts only as FUNCTION LOAD; every
// other command in the group does.
bool Session::runs_script(const CommandSpec& row, const Argv& request) {
  if (row.group != CommandGroup::Scripting) return false;
  if (row.name == "script") return false;
  if (row.name == "function") return request.size() > 1 && eq_ignore_case(request[1], "LOAD");
  return true;
}

// An EXEC counts as running a script when at least one queued command would. Outside MULTI the
// answer is no.
bool Session::exec_runs_script(const Argv& request) const {
  if (!queue_ || request.size() != 1 || !eq_ignore_case(request[0], "EXEC")) return false;
  for (const auto& queued : *queue_)
    if (runs_script(queued)) return true;
  return false;
}

// The order of the steps matters: KILL first, then plain commands, then registry and monitor
// records, the subscription limit, the MULTI queue, and last the connection commands. The queue
// comes before the connection commands so that a SELECT inside MULTI is queued and not run at
// once.
SessionOutcome Session::handle(const Argv& request) {
  if (request.empty()) return SessionOutcome::of(RespReply::error("ERR empty command"));
  // A running script holds the store lock: its KILL must not wait for that lock.
  if (request.size() == 2 && !queue_ && eq_ignore_case(request[1], "KILL")) {
    const bool script = eq_ignore_case(request[0], "SCRIPT");
    if (script || eq_ignore_case(request[0], "FUNCTION")) {
      return SessionOutcome::of(store_.kill_script(context(false), !script));
    }
  }
  const CommandSpec* row = CommandSpec::find_ignore_case(request[0]);
  // A plain command outside MULTI and subscriptions goes straight to the store, which records
  // it in the client registry and the MONITOR feed under the same taking of its lock.
  if (runs_plain(row, request.size())) return run_prepared(*row, request);
  // The comparisons below are exact, so a name missing from the table is lowered by hand.
  const std::string name = row ? std::string(row->name) : lower_ascii(lossy_utf8(request[0]));
  // With runs_plain already tried, only an unknown name or a wrong argument count gets in here;
  // the store makes the reply. Passing the name makes run record the client too, so the touch
  // below is skipped.
  if (!queue_ && channels_.empty() && patterns_.empty() && !(row && row->has(CMD_CONNECTION)))
    return run(request, true, &name);
  // Recorded before any check below, so refused and queued commands also show in the registry and
  // the monitor feed.
  touch(name);
  store_.feed_monitors(client_id_, db_, request);

  if ((!channels_.empty() || !patterns_.empty()) && protocol_ < 3 && !allowed_in_subscribe_mode(name))
    return SessionOutcome::of(RespReply::error(
        "ERR Can't execute '" + name +
        "': only (P|S)SUBSCRIBE / (P|S)UNSUBSCRIBE / PING / QUIT / RESET are allowed in this context"));
  // A subscribed RESP2 connection reads every reply as a push array, so its PING is answered
  // as one: "pong" and the argument (empty without one), as client libraries expect.
  if ((!channels_.empty() || !patterns_.empty()) && protocol_ < 3 && name == "ping") {
    if (request.size() > 2)
      return SessionOutcome::of(RespReply::error("ERR wrong number of arguments for 'ping' command"));
    return SessionOutcome::of(
        RespReply::array({RespReply::bulk("pong"), RespReply::bulk(request.size() == 2 ? request[1] : Bytes())}));
  }

  // An engaged queue_, even an empty one, means that MULTI is open. A nested MULTI or a WATCH
  // returns its error without setting multi_error_, so the transaction can still run; the refusals
  // further down do set it, and EXEC then aborts.
  if (queue_) {
    if (name == "multi") return SessionOutcome::of(RespReply::error("ERR MULTI calls can not be nested"));
    if (name == "watch") return SessionOutcome::of(RespReply::error("ERR WATCH inside MULTI is not allowed"));
    if (name == "reset") return reset();
    if (name == "discard") {
      queue_.reset();
      multi_error_ = false;
      unwatch_all();
      return SessionOutcome::of(RespReply::ok());
    }
    if (name == "exec") return exec();
    if (name == "quit") {
      SessionOutcome o = SessionOutcome::of(RespReply::ok());
      o.kind = SessionOutcome::Kind::Quit;
      return o;
    }
    RespReply refusal;
    if (!row) {
      // SELECT is the one connection command that may be queued; exec applies it to the session
      // afterwards.
      refusal = unknown_command_reply(name, request);
    } else if (row->has(CMD_CONNECTION) && name != "select") {
      refusal = RespReply::error("ERR Command not allowed inside a transaction: '" + name + "'");
    } else if (!arity_fits(*row, request.size())) {
      refusal = RespReply::error("ERR wrong number of arguments for '" + name + "' command");
    } else {
      queue_->push_back(request);
      return SessionOutcome::of(RespReply::simple("QUEUED"));
    }
    multi_error_ = true;
    return SessionOutcome::of(std::move(refusal));
  }

  if (name == "quit") {
    SessionOutcome o = SessionOutcome::of(RespReply::ok());
    o.kind = SessionOutcome::Kind::Quit;
    return o;
  }
  if (name == "exec") return SessionOutcome::of(RespReply::error("ERR EXEC without MULTI"));
  if (name == "discard") return SessionOutcome::of(RespReply::error("ERR DISCARD without MULTI"));
  if (name == "auth") {
    if (request.size() < 2 || request.size() > 3)
      return SessionOutcome::of(RespReply::error("ERR wrong number of arguments for 'auth' command"));
    // The password is the last word in both forms, with or without a username. A pass leaves
    // identity_ as it was.
    if (auto refused = check_credential_(request.back())) return SessionOutcome::of(std::move(*refused));
    return SessionOutcome::of(RespReply::ok());
  }
  if (name == "multi") {
    queue_.emplace();
    multi_error_ = false;
    return SessionOutcome::of(RespReply::ok());
  }
  if (name == "watch") {
    if (request.size() == 1)
      return SessionOutcome::of(RespReply::error("ERR wrong number of arguments for 'watch' command"));
    std::vector<Bytes> keys;
    // Keys get the prefix of the database selected now, so a later SELECT does not change what is
    // watched. Repeated WATCH calls add to watched_.
    const Bytes prefix = key_prefix();
    for (std::size_t i = 1; i < request.size(); ++i) keys.push_back(prefix + request[i]);
    for (auto& w : store_.watch(keys, now_ms())) watched_.push_back(std::move(w));
    return SessionOutcome::of(RespReply::ok());
  }
  if (name == "unwatch") {
    unwatch_all();
    return SessionOutcome::of(RespReply::ok());
  }
  if (name == "select") {
    // A missing argument, invalid UTF-8 and a non-number all leave idx empty and share one reply.
    // Valid indexes are 0 to 15.
    std::optional<std::int64_t> idx;
    if (request.size() >= 2 && valid_utf8(request[1])) idx = int_arg(request[1]);
    if (!idx) return SessionOutcome::of(not_integer_reply());
    if (*idx < 0 || *idx >= 16) return SessionOutcome::of(RespReply::error("ERR DB index is out of range"));
    db_ = static_cast<std::uint8_t>(*idx);
    return SessionOutcome::of(RespReply::ok());
  }
  if (name == "reset") return reset();
  if (name == "monitor") {
    if (!identity_.admin)
      return SessionOutcome::of(RespReply::error("NOPERM this user has no permissions to run the 'monitor' command"));
    store_.add_monitor(client_id_, sender_);
    SessionOutcome o;
    o.kind = SessionOutcome::Kind::Monitor;
    return o;
  }
  if (name == "hello") return hello(request);
  if (name == "client") return SessionOutcome::of(client_command(request));
  if (name == "subscribe" || name == "ssubscribe") return subscribe(request, false);
  if (name == "psubscribe") return subscribe(request, true);
  if (name == "unsubscribe" || name == "sunsubscribe") return unsubscribe(request, false);
  if (name == "punsubscribe") return unsubscribe(request, true);
  // Left for what no branch above answered, such as a data command on a subscribed RESP3
  // connection. No name is passed, because the client was already touched above.
  return run(request, true);
}

// The flag covers this one call: hello then skips the password check of its AUTH option, and a
// later HELLO is checked again.
SessionOutcome Session::handle_login_hello(const Argv& request) {
  login_hello_ = true;
  SessionOutcome o = handle(request);
  login_hello_ = false;
  return o;
}

SessionOutcome Session::run(const Argv& request, bool may_block, const std::string* touched) {
  CommandContext ctx = context(may_block);
  // An EVAL's interpreter is made and its body compiled here, before the store is locked.
  PreparedScriptPtr prepared = touched ? prepare_script_for(store_.script_interpreters(), *touched, request) : nullptr;
  // The context holds a bare pointer, so prepared must live until the store call returns.
  ctx.prepared_script = prepared.get();
  CommandOutcome out = touched ? store_.execute_for_client(client_id_, *touched,
                                                           {db_, 0, 0, false, protocol_, record_}, ctx, request)
                               : store_.execute(ctx, request);
  return outcome_of(std::move(out), request, may_block);
}

// The stored arguments and the lookup hint are made here, before the store is locked, in the
// session's own vector: the lock is held only while the command runs.
SessionOutcome Session::run_prepared(const CommandSpec& row, const Argv& request) {
  CommandContext ctx = context(true);
  // An EVAL's interpreter is made and its body compiled here, before the store is locked.
  PreparedScriptPtr script = prepare_script_for(store_.script_interpreters(), row.name, request);
  ctx.prepared_script = script.get();
  stored_arguments(ctx.key_prefix, row, request, prepared_);
  // The command points at request and prepared_, so neither may change before the store returns.
  // The hash is taken from the stored arguments and so must follow stored_arguments.
  CacheStore::PreparedCommand cmd{&row, &request, &prepared_, first_key_hash_of(row, prepared_)};
  const CacheStore::ClientTouch t{db_, 0, 0, false, protocol_, record_};
  CommandOutcome out = row.group == CommandGroup::Scripting ? store_.execute_prepared_here(client_id_, t, ctx, cmd)
                                                            : store_.execute_prepared(client_id_, t, ctx, cmd);
  return outcome_of(std::move(out), request, true);
}

// Each row must be non-null and belong to the request at the same index, as plain_row gives it.
// The outcomes stay in run_outcomes_ from index 0, and the result is the store's count.
std::size_t Session::handle_plain_run(std::span<const Argv> requests, std::span<const CommandSpec* const> rows) {
  const std::size_t n = requests.size();
  if (n == 0) return 0;
  // Plain commands leave the session as it was, so one context serves the whole run.
  const CommandContext& ctx = plain_context();
  // Sized before the loop, since growing it later would move the vectors that run_commands_
  // already points at. It never shrinks, so the buffers are reused.
  if (prepared_run_.size() < n) prepared_run_.resize(n);
  run_commands_.clear();
  for (std::size_t i = 0; i < n; ++i) {
    stored_arguments(ctx.key_prefix, *rows[i], requests[i], prepared_run_[i]);
    run_commands_.push_back({rows[i], &requests[i], &prepared_run_[i], first_key_hash_of(*rows[i], prepared_run_[i])});
  }
  // Each outcome is assigned whole when its command runs, so the room of the last run serves.
  if (run_outcomes_.size() < n) run_outcomes_.resize(n);
  return store_.execute_prepared_run(client_id_, {db_, 0, 0, false, protocol_, record_}, ctx, run_commands_,
                                     run_outcomes_.data());
}

// A command that would block gets a null reply when blocking is not allowed, and otherwise becomes
// a Blocked outcome holding what the wait needs.
SessionOutcome Session::outcome_of(CommandOutcome out, const Argv& request, bool may_block) {
  if (!out.block) return SessionOutcome::of(std::move(out.reply));
  if (!may_block) return SessionOutcome::of(RespReply::null_bulk());
  SessionOutcome o;
  o.kind = SessionOutcome::Kind::Blocked;
  // The registry is told only when the state changes, so a rerun that blocks again does not report
  // it twice.
  if (!blocked_) store_.set_client_blocked(client_id_, record_, blocked_ = true);
  o.timeout_ms = out.block->timeout_ms;
  o.waiters = store_.key_waiters(out.block->keys);
  // The rerun uses this copy, with some words replaced by the store: a position of 3 replaces the
  // fourth word. Indexes past the end are skipped.
  o.request = request;
  for (auto& [index, text] : out.block->positions)
    if (index < o.request.size()) o.request[index] = std::move(text);
  return o;
}

// After a timeout blocking is off, so a command that still finds nothing ends with a null reply.
// After a wake-up it may block again, and blocked_ then stays set.
SessionOutcome Session::rerun_blocked(const Argv& request, bool timed_out) {
  CommandContext ctx = context(!timed_out);
  ctx.woken = true;
  SessionOutcome o = outcome_of(store_.execute(ctx, request), request, !timed_out);
  if (o.kind != SessionOutcome::Kind::Blocked && blocked_) store_.set_client_blocked(client_id_, record_, blocked_ = false);
  return o;
}

void Session::end_blocked() {
  if (blocked_) store_.set_client_blocked(client_id_, record_, blocked_ = false);
}

// Queue and watches are taken out of the session first, so both paths below leave MULTI closed and
// nothing watched.
SessionOutcome Session::exec() {
  std::vector<Argv> queued = std::move(*queue_);
  // Moving out the vector leaves the optional engaged; without this reset the session would stay
  // in MULTI.
  queue_.reset();
  std::vector<WatchedKey> watched = std::move(watched_);
  watched_.clear();
  if (multi_error_) {
    multi_error_ = false;
    store_.unwatch(watched);
    return SessionOutcome::of(RespReply::error("EXECABORT Transaction discarded because of previous errors."));
  }
  // Commands in a transaction may not block, hence the false.
  RespReply reply = store_.exec_transaction(context(false), queued, watched);
  // A queued SELECT moves the session even when the transaction did not run.
  for (const auto& cmd : queued) {
    if (cmd.size() < 2 || !eq_ignore_case(cmd[0], "select")) continue;
    // The last valid index wins: SELECT 3 followed by SELECT 99 leaves the session on 3.
    if (auto v = parse_unsigned(cmd[1]); v && *v <= 15) db_ = static_cast<std::uint8_t>(*v);
  }
  return SessionOutcome::of(std::move(reply));
}

// Returns the session to database 0 and RESP2, with no queue, watches or subscriptions. The client
// id and identity_ are kept.
SessionOutcome Session::reset() {
  queue_.reset();
  multi_error_ = false;
  unwatch_all();
  unsubscribe_all();
  db_ = 0;
  reply_mode_ = ReplyMode::On;
  protocol_ = 2;
  return SessionOutcome::of(RespReply::simple("RESET"));
}

void Session::unwatch_all() {
  std::vector<WatchedKey> w = std::move(watched_);
  watched_.clear();
  if (!w.empty()) store_.unwatch(w);
}

// Both sides are cleared: the session's lists drive the subscription limit in handle, and the
// store's entries drive delivery.
void Session::unsubscribe_all() {
  channels_.clear();
  patterns_.clear();
  store_.unsubscribe_all(client_id_);
}

// No value means that the connection is to close and there is nothing to write. A message matched
// by a pattern carries the pattern as an extra element. The channel is written as it stands, so
// any namespace must be gone by now.
std::optional<RespReply> push_message_reply(const ClientMessage& message) {
  switch (message.kind) {
    case ClientMessage::Kind::Close: return std::nullopt;
    case ClientMessage::Kind::MonitorLine: return RespReply::simple(message.payload);
    case ClientMessage::Kind::Unblock: return RespReply::null();  // taken by the blocked wait, never written
    case ClientMessage::Kind::Deliver: break;
  }
  if (message.pattern)
    return RespReply::push({RespReply::bulk("pmessage"), RespReply::bulk(*message.pattern),
                            RespReply::bulk(message.channel), RespReply::bulk(message.payload)});
  return RespReply::push(
      {RespReply::bulk("message"), RespReply::bulk(message.channel), RespReply::bulk(message.payload)});
}

// For 1500 ms on database 0, a GET of k gives 1.500000 [0 address] "GET" "k".
std::string monitor_line(std::uint64_t now_ms, std::uint8_t db, std::string_view address, const Argv& request) {
  // Even the largest 64-bit time takes 24 characters, so the text is never cut and n is its true
  // length.
  char time[48];
  auto n = std::snprintf(time, sizeof time, "%.6f", static_cast<double>(now_ms) / 1000.0);
  std::string line(time, static_cast<std::size_t>(n));
  line += " [" + std::to_string(db) + " " + std::string(address) + "]";
  const bool auth = !request.empty() && eq_ignore_case(request[0], "auth");
  const bool hello = !request.empty() && eq_ignore_case(request[0], "hello");
  for (std::size_t i = 0; i < request.size(); ++i) {
    line += ' ';
    if (auth && i > 0) {
      append_quoted(line, kMask);
      continue;
    }
    // The option can start only after the version, at index 2. In HELLO 3 AUTH u p SETNAME x,
    // words 3 and 4 are masked, and the jump of 2 plus the loop's own step goes on at SETNAME.
    if (hello && i >= 2 && eq_ignore_case(request[i], "auth")) {
      append_quoted(line, request[i]);
      for (std::size_t k = 1; k <= 2 && i + k < request.size(); ++k) {
        line += ' ';
        append_quoted(line, kMask);
      }
      i += 2;
      continue;
    }
    append_quoted(line, request[i]);
  }
  return line;
}

}  // namespace tarvik::cache
