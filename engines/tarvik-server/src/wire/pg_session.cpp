#include "wire/pg_session.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "http/client_gone.hpp"
#include "access/login_key.hpp"
#include "access/login_recheck.hpp"
#include "http/socket_wait.hpp"
#include "tarvik-core/exec/session_timeout.hpp"
#include "tarvik-core/session/statement_interrupt.hpp"
#include "tarvik-core/session/statement_memory.hpp"

#include "wire/extended_query.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "tarvik-base/utf8.hpp"

namespace tarvik::server {

namespace {

// The type byte of an unknown message as a character; a byte above 127 is the character of
// that code point, so the message stays valid UTF-8.
std::string type_char(char type) {
  const auto b = static_cast<unsigned char>(type);
  std::string s;
  append_utf8(s, b);
  return s;
}

// At most this many blocking threads wait on PostgreSQL sockets at a time (see socket_wait.hpp).
LingerSlots lingerers(64);

// Why a session's login no longer holds: its key was revoked (or is gone with its database), or
// its database was dropped or replaced since the login. A lookup that fails says nothing of the
// key, so it ends nothing; the next look tries again. Blocks on the engine.
std::optional<FatalAnswer> login_lapsed(Engine& engine, const std::string& credential, const WireSession& s) {
  auto found = engine.resolve_key(credential);
  if (!found) return std::nullopt;
  if (!*found || (*found)->key.revoked_at)
    return FatalAnswer{std::string(sqlstate::invalid_authorization_specification),
                       "terminating connection: the key it logged in with was revoked"};
  auto db = engine.database(s.principal.database);
  if (db ? db->get() != s.database.get() : db.error().code == sqlstate::invalid_catalog_name)
    return FatalAnswer{sqlstate::admin_shutdown, "terminating connection: database \"" + s.principal.database + "\" was dropped"};
  return std::nullopt;
}

// Whether a message runs a statement, so that it must not be handled on an I/O thread.
bool needs_engine(const WireSession& s, const FrontendMessage& msg) {
  switch (msg.type) {
    case 'Q': return true;
    case 'P': return true;  // parsed by the engine
    case 'D': return !msg.body.empty() && msg.body[0] == 'P';
    case 'E': {
      // An Execute after a Describe, or of a portal a row limit suspended, only sends rows
      // kept before.
      BodyCursor cur{msg.body};
      auto name = pg_read_cstring(cur);
      if (!name) return false;
      auto portal = s.portals.find(*name);
      return portal == s.portals.end() || (!portal->second.kept && !portal->second.suspended);
    }
    default: return false;
  }
}

constexpr std::size_t pipelined_answers_max_bytes = 1 << 20;
// Answers smaller than this fit the socket's own buffers and are not worth counting.
constexpr std::size_t counted_answer_min_bytes = 64 * 1024;

// Watches one write to a client: at each tick of the limit it reads how many bytes the peer
// has acknowledged so far and, when none since the last tick, cancels the write. The ticks and
// the write run on the connection's strand, and the kernel's count, unlike the write's own
// progress, moves with every segment the client takes.
class StalledWrite : public std::enable_shared_from_this<StalledWrite> {
 public:
  static std::shared_ptr<StalledWrite> start(asio::any_io_executor ex, PgStream& stream,
                                             std::chrono::steady_clock::duration limit) {
    auto watch = std::make_shared<StalledWrite>(std::move(ex), stream, limit);
    watch->acked_ = watch->acknowledged();
    watch->arm();
    return watch;
  }
  StalledWrite(asio::any_io_executor ex, PgStream& stream, std::chrono::steady_clock::duration limit)
      : timer_(std::move(ex)), stream_(&stream), limit_(limit) {}
  void finish() {
    done_ = true;
    timer_.cancel();
  }

 private:
  void arm() {
    timer_.expires_after(limit_);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->done_) return;
      const auto now = self->acknowledged();
      // A socket whose count cannot be read is not cut on a guess.
      if (!now || !self->acked_ || *now > *self->acked_) {
        self->acked_ = now;
        self->arm();
        return;
      }
      self->stream_->cancel();
    });
  }
  std::optional<std::uint64_t> acknowledged() { return acknowledged_bytes(stream_->socket().native_handle()); }

  asio::steady_timer timer_;
  PgStream* stream_;
  std::chrono::steady_clock::duration limit_;
  std::optional<std::uint64_t> acked_;
  bool done_ = false;
};

class Session {
 public:
  Session(PgStream& stream, PgMessageReader& reader, const PgServerContext& ctx, WireSession state,
          std::shared_ptr<core::StatementInterrupt> interrupt, std::string credential)
      : stream_(stream),
        reader_(reader),
        ctx_(ctx),
        s_(std::move(state)),
        interrupt_(std::move(interrupt)),
        credential_(std::move(credential)) {}

  asio::awaitable<void> run() {
    std::optional<std::uint64_t> watch;
    if (ctx_.stop) {
      // A stop wakes a session that waits for its client between statements, so that the
      // client is told why the connection ends rather than finding it closed.
      auto ex = co_await asio::this_coro::executor;
      watch = ctx_.stop->watch([ex, idle = idle_, stream = &stream_] {
        asio::post(ex, [idle, stream] {
          if (*idle) stream->cancel();
        });
      });
    }
    co_await loop();
    *idle_ = false;
    if (watch) ctx_.stop->unwatch(*watch);
    // Whatever ended the connection, an open transaction gives its writer slot back.
    if (s_.tx) co_await on_blocking_pool(*ctx_.pool, [this] { s_.end_transaction(); });
    count_busy(false);
  }

 private:
  // What a run of buffered messages left to do.
  enum class Step : std::uint8_t {
    Read,      // no whole message is buffered any more
    Engine,    // the held message runs a statement: go on on the blocking pool
    Flush,     // answers must leave before the next message, and the stream took not all of them
    End,       // the connection ends once the answers are out
    Drop,      // the connection ends without a further answer (a field that cannot be read)
  };

  // Handles the held message and every whole one buffered behind it, in their order. Answers
  // wait while the client has more whole messages buffered, so a pipelined group of Parse,
  // Bind, Execute and Sync is answered in one write. Where an answer must leave now (Sync, a
  // query, Flush, an error) it is written at once when the stream allows that from here, so
  // a statement run on the blocking pool answers its client without waiting for an I/O
  // thread. Without `on_pool`, a message that runs a statement stops the run; with it, the
  // thread lingers for the client's next message once the answers are out (socket_wait.hpp).
  Step handle_buffered(std::optional<FrontendMessage>& held, bool on_pool, OutputBuffer& out) {
    int rounds = 0;
    for (;;) {
      if (query_) {
        if (!on_pool) return Step::Engine;
        if (const auto step = go_on_with_query(out)) return *step;
        continue;
      }
      if (!held) {
        auto taken = reader_.take_buffered();
        if (!taken) return Step::Drop;  // a framing error
        if (!*taken) {
          if (!on_pool) return Step::Read;
          if (!out.empty() && stream_.write_now(out)) return Step::Drop;
          if (!out.empty() || ++rounds > max_linger_rounds || !linger()) return Step::Read;
          continue;
        }
        held = std::move(**taken);
      }
      // A stopping server runs no further statement; the messages that finish the last one's
      // answer (Sync above all) still go through, so that its client learns its outcome.
      if (stopping() && needs_engine(s_, *held)) {
        // The transaction is rolled back on the pool, where statements run.
        if (s_.tx && !on_pool) return Step::Engine;
        s_.end_transaction();
        held.reset();
        write_stopping(out);
        return Step::End;
      }
      if (!on_pool && !recovering_ && needs_engine(s_, *held)) return Step::Engine;
      if (on_pool && !recovering_ && needs_engine(s_, *held) && recheck_.due())
        if (auto lapsed = login_lapsed(*ctx_.engine, credential_, s_)) {
          s_.end_transaction();
          held.reset();
          write_fatal_response(out, lapsed->code, lapsed->message);
          return Step::End;
        }
      FrontendMessage msg = std::move(*held);
      held.reset();
      bool now = false;
      if (const auto step = handle_one(msg, out, now)) return *step;
      // Answers held for one write are written once they pass this size: a pipeline of
      // Executes without a Sync would otherwise hold every result it asked for in memory,
      // and a client that stops reading must hold up the pipeline, not fill the server.
      if (now || out.size() >= pipelined_answers_max_bytes) {
        if (stream_.write_now(out)) return Step::Drop;
        if (!out.empty()) return Step::Flush;
      }
    }
  }

  // Runs the rest of the query under way. Each statement's answer goes to the socket before
  // the next statement runs: the client sees its rows as PostgreSQL sends them, and a query of
  // many large answers holds one at a time. What the socket does not take at once is written
  // from the I/O thread (a slow client, TLS), and the query goes on once it is out. Nothing to
  // go on with the run once the query has ended with its ReadyForQuery.
  std::optional<Step> go_on_with_query(OutputBuffer& out) {
    while (!query_->done()) {
      // A stopping server runs no further statement, as for a message held behind the query.
      if (stopping()) {
        query_.reset();
        s_.end_transaction();
        write_stopping(out);
        return Step::End;
      }
      // Each statement has the whole statement_timeout, as in PostgreSQL; the first one's
      // started with the message. Nor does the time its client takes to read the answers
      // before it count against it.
      if (query_->started() && s_.principal.session)
        interrupt_->limit_again(s_.principal.session->statement_timeout_ms());
      query_->run_next(s_, out);
      if (query_->done()) break;
      if (stream_.write_now(out)) return Step::Drop;
      if (!out.empty()) return Step::Flush;
    }
    query_.reset();
    s_.report_settings(out);
    write_ready_for_query(out, s_.transaction_status());
    if (stream_.write_now(out)) return Step::Drop;
    if (!out.empty()) return Step::Flush;
    return std::nullopt;
  }

  // Whether more of the next message arrived within the linger time, read on this thread.
  bool linger() {
    if (!lingerers.enter()) return false;
    const auto got = reader_.read_now(linger_wait);
    lingerers.leave();
    if (got != PgMessageReader::Wait::Ready) return false;
    // A client that answered within the wait will likely do so again: from now until the job
    // ends, its messages need not wake the I/O thread too.
    stream_.detach();
    return true;
  }

  // One message; nothing to let the run go on, with `now` set when its answer must leave
  // before the next message is handled.
  std::optional<Step> handle_one(FrontendMessage& msg, OutputBuffer& out, bool& now) {
    // After an error everything up to the next Sync is discarded, queries included, so the
    // rest of a failed pipeline never runs.
    if (recovering_) {
      if (msg.type == 'X') return Step::Drop;
      if (msg.type == 'S') {
        recovering_ = false;
        s_.report_settings(out);
        write_ready_for_query(out, s_.transaction_status());
        now = true;
      }
      return std::nullopt;
    }
    const std::size_t before = out.size();
    WireResult<void> handled;
    switch (msg.type) {
      case 'Q': {
        // The text is the body itself: a query of many megabytes is held once, not copied.
        auto text = pg_take_cstring(std::move(msg.body));
        if (!text) return Step::Drop;
        interrupt_->clear();
        limit_statement();
        if (auto refusal = pg_utf8_refusal(*text)) {
          if (s_.tx) s_.tx->fail();
          write_error_response(out, values::SqlError{kCharacterNotInRepertoire, std::move(*refusal)});
          s_.report_settings(out);
          write_ready_for_query(out, s_.transaction_status());
          now = true;
        } else {
          // Its statements run from the top of the run, one answer out before the next.
          query_.emplace(s_, std::move(*text), out);
        }
        return std::nullopt;
      }
      case 'S':
        s_.report_settings(out);
        write_ready_for_query(out, s_.transaction_status());
        now = true;
        return std::nullopt;
      case 'H': now = true; return std::nullopt;
      case 'X': return Step::Drop;
      case 'P': handled = handle_parse(s_, msg.body, out); break;
      case 'B': handled = handle_bind(s_, msg.body, out); break;
      case 'C': handled = handle_close(s_, msg.body, out); break;
      case 'D':
        // Describe of a portal may run its statement, which starts then, with its own time
        // limit and no cancel meant for the one before.
        if (!msg.body.empty() && msg.body[0] != 'S') {
          interrupt_->clear();
          limit_statement();
        }
        handled = handle_describe(s_, msg.body, out);
        break;
      case 'E':
        interrupt_->clear();
        limit_statement();
        handled = handle_execute(s_, msg.body, out);
        break;
      // COPY data outside COPY: a session never enters COPY, so these come from a client that
      // sent COPY's data before it read the refusal of the COPY itself (pgx's CopyFrom ends with
      // CopyDone after the ErrorResponse and ReadyForQuery). That refusal was the answer; one
      // more error here, and the wait for a Sync that a simple-query client never sends, would
      // swallow its next query and leave it waiting for good.
      case 'd':
      case 'c':
      case 'f': return std::nullopt;
      default:
        write_fatal_response(out, sqlstate::protocol_violation, "unknown message type " + type_char(msg.type));
        return Step::End;
    }
    if (!handled) return Step::Drop;  // a field that cannot be read: no answer
    if (out.size() > before && out[before] == 'E') {
      // Refused before it ran (a Bind, a portal that is not there) or failed in the run, the
      // statement fails the open transaction, as a client that goes on to COMMIT counts on.
      if (s_.tx) s_.tx->fail();
      recovering_ = true;
      now = true;
    }
    return std::nullopt;
  }

  bool stopping() const { return ctx_.stop && ctx_.stop->stopping(); }

  static void write_stopping(OutputBuffer& out) {
    const values::SqlError stopped = core::stopped_by_server();
    write_fatal_response(out, stopped.code, stopped.message);
  }

  // Counted by the server's stop while it runs a statement or holds a transaction.
  void count_busy(bool on) {
    if (!ctx_.stop || on == counted_) return;
    counted_ = on;
    ctx_.stop->busy(on);
  }

  // Waits for the client's next whole message inside a transaction, up to the idle limit; a
  // stopping server ends the wait at once.
  asio::awaitable<PgMessageReader::Wait> wait_in_transaction() {
    if (!ctx_.stop) co_return co_await reader_.wait_for_message(ctx_.tx_idle);
    auto ex = co_await asio::this_coro::executor;
    // Set and cleared on the connection's strand, where the wake-up's cancel runs too.
    auto armed = std::make_shared<bool>(true);
    const std::uint64_t id = ctx_.stop->watch([ex, armed, stream = &stream_] {
      asio::post(ex, [armed, stream] {
        if (*armed) stream->cancel();
      });
    });
    PgMessageReader::Wait wait = PgMessageReader::Wait::Closed;
    if (!ctx_.stop->stopping()) wait = co_await reader_.wait_for_message(ctx_.tx_idle);
    *armed = false;
    ctx_.stop->unwatch(id);
    co_return wait;
  }

  // The session's statement_timeout, counted from the message that starts the statement.
  void limit_statement() {
    if (s_.principal.session) interrupt_->limit_to(s_.principal.session->statement_timeout_ms());
  }

  // Inside a transaction an answer must be taken at some pace: a client that stops reading
  // holds the writer slot as surely as one that stops sending, so the connection ends (rolling
  // the transaction back) once the client has acknowledged nothing of it for the idle limit.
  // A client that reads slowly but steadily is not cut off.
  asio::awaitable<bool> write_out(OutputBuffer& out) {
    if (out.empty()) co_return true;
    std::shared_ptr<StalledWrite> watch;
    if (s_.tx) {
      // What the socket takes at once needs no watch, which most answers are.
      if (stream_.write_now(out)) {
        out.clear();
        co_return false;
      }
      if (out.empty()) co_return true;
      watch = StalledWrite::start(co_await asio::this_coro::executor, stream_, ctx_.tx_idle);
    }
    // Until the client has taken it, the answer is held here as surely as a running statement
    // holds its rows: it counts against the memory all statements share, so that many slow
    // readers cannot pile up answers past that limit.
    const core::AnswerCharge held(out.size() >= counted_answer_min_bytes ? out.capacity() : 0);
    const bool ok = !co_await stream_.write_all(out);
    if (watch) watch->finish();
    out.clear();
    co_return ok;
  }

  asio::awaitable<void> loop() {
    OutputBuffer out = new_output_buffer();
    std::optional<FrontendMessage> held;
    for (;;) {
      if (!query_ && !held && !reader_.has_whole_message()) {
        if (!co_await write_out(out)) co_return;
        // The buffer grew to the largest answer sent; an idle session does not keep that.
        if (out.capacity() > pipelined_answers_max_bytes) out = new_output_buffer();
        if (s_.tx) {
          const auto wait = co_await wait_in_transaction();
          if (stopping()) {
            co_await on_blocking_pool(*ctx_.pool, [this] { s_.end_transaction(); });
            write_stopping(out);
            co_await write_out(out);
            co_return;
          }
          if (wait == PgMessageReader::Wait::TimedOut) {
            co_await on_blocking_pool(*ctx_.pool, [this] { s_.end_transaction(); });
            write_fatal_response(out, sqlstate::idle_in_transaction_session_timeout, "terminating connection due to idle-in-transaction timeout");
            co_await write_out(out);
            co_return;
          }
        }
        // Set and cleared on the connection's strand, where the stop's wake-up runs too; the
        // stop is looked at after setting it, so none goes unseen.
        *idle_ = true;
        std::optional<WireResult<std::optional<FrontendMessage>>> next;
        if (!stopping()) {
          auto got = co_await reader_.next(Framing::Typed);
          next = std::move(got);
        }
        *idle_ = false;
        if (!next || !*next || !**next) {
          // A read or framing error, the end of the stream, or a stop that ended the wait.
          if (stopping() && !reader_.has_buffered()) {
            write_stopping(out);
            co_await write_out(out);
          }
          co_return;
        }
        held = std::move(***next);
      }
      Step step = handle_buffered(held, false, out);
      if (step == Step::Engine) {
        // Counted before the run looks at the stop, so that a stop waiting for the busy
        // sessions to end either sees this one or is seen by it.
        count_busy(true);
        step = co_await on_blocking_pool(*ctx_.pool, [this, &held, &out] {
          core::InterruptScope scope(interrupt_.get());
          const Step s = handle_buffered(held, true, out);
          stream_.attach();
          return s;
        });
        // A query still under way between two of its statements is still running.
        count_busy(s_.tx.has_value() || query_.has_value());
      }
      switch (step) {
        case Step::Read:
        case Step::Engine:
        case Step::Flush:
          if (!co_await write_out(out)) co_return;
          continue;
        case Step::End: co_await write_out(out); co_return;
        case Step::Drop: co_return;
      }
    }
  }

  PgStream& stream_;
  PgMessageReader& reader_;
  const PgServerContext& ctx_;
  WireSession s_;
  std::shared_ptr<core::StatementInterrupt> interrupt_;
  // The password it logged in with, looked at again while the connection lasts.
  std::string credential_;
  LoginRecheck recheck_;
  // The simple query whose statements are still running, between the writes of their answers.
  std::optional<SimpleQuery> query_;
  bool recovering_ = false;
  bool counted_ = false;
  // Whether the session waits for its client's next message outside a transaction.
  std::shared_ptr<bool> idle_ = std::make_shared<bool>(false);
};

}  // namespace

std::expected<SessionIdentity, FatalAnswer> pg_check_password(Engine& engine, const std::string& credential,
                                                              const std::string& database) {
  auto found = login_key(engine, credential, database);
  if (!found) return std::unexpected(FatalAnswer{std::move(found.error().code), std::move(found.error().message)});
  const ResolvedKey& rk = found->key;
  SessionIdentity id;
  id.database = std::move(found->database);
  id.principal.role = rk.key.role;
  id.principal.tenant = rk.key.tenant;
  id.principal.user_id = rk.key.user_id;
  id.principal.label = rk.key.id;
  id.principal.admin = rk.key.admin;
  id.principal.database = database;
  return id;
}

asio::awaitable<void> pg_session(PgStream& stream, PgMessageReader& reader, const StartupMessage& startup,
                                 const PgServerContext& ctx, LoginDeadline* login) {
  const std::string database = startup.requested_database();
  OutputBuffer out = new_output_buffer();
  write_auth_cleartext_request(out);
  if (co_await stream.write_all(out)) co_return;
  auto next = co_await reader.next(Framing::Login);
  if (!next || !*next) co_return;
  auto fatal = [&](std::string_view code, std::string_view message) -> asio::awaitable<void> {
    OutputBuffer f;
    write_fatal_response(f, code, message);
    co_await stream.write_all(f);
  };
  if ((*next)->type != 'p') {
    co_await fatal(sqlstate::protocol_violation, "expected a password message");
    co_return;
  }
  BodyCursor cur{(*next)->body};
  auto credential = pg_read_cstring(cur);
  if (!credential) co_return;
  // Wrong passwords count per client address and database: a locked-out address is refused
  // before its password is looked at, and only for the database it failed on.
  std::optional<std::string> lock_key;
  if (ctx.attempts) {
    boost::system::error_code ec;
    auto peer = stream.socket().remote_endpoint(ec);
    lock_key = login_lockout_key("pg", ec ? std::string() : peer.address().to_string(), database);
    if (!ctx.attempts->begin_login(*lock_key)) {
      const ErrorNote locked = too_many_attempts_note();
      co_await fatal(locked.code, locked.message);
      co_return;
    }
  }
  auto identity = co_await on_blocking_pool(*ctx.pool, [&ctx, &credential, &database] {
    auto id = pg_check_password(*ctx.engine, *credential, database);
    // A member catching up with its cluster cannot tell a wrong password from a key of a
    // database it has not heard of yet: it says so, and the attempt does not count.
    if (!id && id.error().code == sqlstate::invalid_password && ctx.catching_up && ctx.catching_up())
      return std::expected<SessionIdentity, FatalAnswer>(
          std::unexpected(FatalAnswer{"57P03", "not ready; try again"}));
    // The keys of a spread database are kept by its home alone: a password this member does
    // not know is asked of the home when the database runs there. A password that opens it is
    // told where to connect, and never counts as a failed attempt; one the home refuses is
    // refused here the same way.
    if (!id && id.error().code == sqlstate::invalid_password && ctx.home_login)
      if (auto at_home = ctx.home_login(database, *credential))
        return std::expected<SessionIdentity, FatalAnswer>(
            std::unexpected(FatalAnswer{std::move(at_home->code), std::move(at_home->message)}));
    // A good key learns that a database unknown here is spread and runs on another member.
    if (!id && ctx.spread_lookup && id.error().code == sqlstate::invalid_catalog_name)
      if (auto spread = ctx.spread_lookup(database); !spread)
        return std::expected<SessionIdentity, FatalAnswer>(
            std::unexpected(FatalAnswer{spread.error().code, spread.error().message}));
    if (id && ctx.spread_lookup) {
      auto spread = ctx.spread_lookup(database);
      if (!spread) return std::expected<SessionIdentity, FatalAnswer>(
          std::unexpected(FatalAnswer{spread.error().code, spread.error().message}));
      id->spread = std::move(*spread);
    }
    return id;
  });
  if (!identity) {
    // Only a refused password stays counted; a failure of the server's own is taken back.
    if (lock_key) {
      if (identity.error().code == sqlstate::invalid_password)
        ctx.attempts->login_refused(*lock_key);
      else
        ctx.attempts->login_accepted(*lock_key);
    }
    co_await fatal(identity.error().code, identity.error().message);
    co_return;
  }
  if (lock_key) ctx.attempts->login_accepted(*lock_key);
  // A statement_timeout asked for at start-up (drivers send it so, or in "options") is the
  // session's own default, as SET would make it; a value SET would refuse ends the login.
  std::int64_t statement_timeout_ms = ctx.statement_timeout_ms;
  if (auto asked = startup.setting("statement_timeout")) {
    auto ms = core::statement_timeout_setting(*asked);
    if (!ms) {
      co_await fatal(ms.error().code, ms.error().message);
      co_return;
    }
    statement_timeout_ms = *ms;
  }
  if (login) login->disarm();
  auto interrupt = std::make_shared<core::StatementInterrupt>(client_gone_check(stream.socket().native_handle()));
  const PgCancelKeys::Login logged_in{identity->principal.label, identity->principal.admin};
  const PgCancelKeys::Key key = ctx.cancel_keys->add(interrupt, identity->principal.database, logged_in);
  struct Forget {
    PgCancelKeys& keys;
    std::int32_t id;
    ~Forget() { keys.remove(id); }
  } forget{*ctx.cancel_keys, key.process_id};
  out.clear();
  write_greeting(out, startup.application_name(), key.process_id, key.secret);
  if (co_await stream.write_all(out)) co_return;
  WireSession state;
  state.database = std::move(identity->database);
  state.spread = std::move(identity->spread);
  if (ctx.spread_lookup) state.follow = [lookup = ctx.spread_lookup, database] { return lookup(database); };
  state.principal = std::move(identity->principal);
  state.reported_application_name = startup.application_name();
  if (state.principal.session) {
    auto& session_state = *state.principal.session;
    session_state.backend_pid = key.process_id;
    session_state.default_statement_timeout_ms = statement_timeout_ms;
    session_state.default_application_name = startup.application_name();
    session_state.cancel_backend = [keys = std::weak_ptr<PgCancelKeys>(ctx.cancel_keys),
                                    database = state.principal.database, logged_in](std::int32_t pid) {
      auto k = keys.lock();
      return k && k->cancel_in(pid, database, logged_in);
    };
  }
  Session session(stream, reader, ctx, std::move(state), std::move(interrupt), std::move(*credential));
  co_await session.run();
}

}  // namespace tarvik::server
