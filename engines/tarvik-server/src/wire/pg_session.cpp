#include "wire/pg_session.hpp"

#include <chrono>

#include "wire/extended_query.hpp"

namespace tarvik::server {

namespace {

FatalAnswer password_failed(const std::string& database) {
  return {"28P01", "password authentication failed for database \"" + database + "\""};
}

// The type byte of an unknown message as a character; a byte above 127 is the character of
// that code point, so the message stays valid UTF-8.
std::string type_char(char type) {
  const auto b = static_cast<unsigned char>(type);
  std::string s;
  if (b < 0x80) {
    s.push_back(static_cast<char>(b));
  } else {
    s.push_back(static_cast<char>(0xC0 | (b >> 6)));
    s.push_back(static_cast<char>(0x80 | (b & 0x3F)));
  }
  return s;
}

class Session {
 public:
  Session(PgStream& stream, PgMessageReader& reader, const PgServerContext& ctx, WireSession state)
      : stream_(stream), reader_(reader), ctx_(ctx), s_(std::move(state)) {}

  asio::awaitable<void> run() {
    co_await loop();
    // Whatever ended the connection, an open transaction gives its writer slot back.
    if (s_.tx) co_await on_blocking_pool(*ctx_.pool, [this] { s_.end_transaction(); });
  }

 private:
  // Answers wait while the client has more whole messages buffered, so a pipelined group of
  // Parse, Bind, Execute and Sync is answered in one write; the order of answers is kept.
  asio::awaitable<bool> send(OutputBuffer& out, bool now) {
    pending_.append(out);
    out.clear();
    if (pending_.empty() || (!now && reader_.has_whole_message())) co_return true;
    auto ec = co_await stream_.write_all(pending_);
    pending_.clear();
    co_return !ec;
  }

  asio::awaitable<void> fatal(std::string_view code, std::string_view message) {
    OutputBuffer out;
    write_fatal_response(out, code, message);
    co_await send(out, true);
  }

  asio::awaitable<void> loop() {
    OutputBuffer out = new_output_buffer();
    for (;;) {
      out.clear();
      if (s_.tx) {
        const auto wait = co_await reader_.wait_for_byte(ctx_.tx_idle);
        if (wait == PgMessageReader::Wait::TimedOut) {
          co_await on_blocking_pool(*ctx_.pool, [this] { s_.end_transaction(); });
          co_await fatal("25P03", "terminating connection due to idle-in-transaction timeout");
          co_return;
        }
      }
      auto next = co_await reader_.next(Framing::Typed);
      if (!next || !*next) co_return;  // a read or framing error, or the end of the stream
      FrontendMessage& msg = **next;
      WireResult<void> handled;
      switch (msg.type) {
        case 'Q': {
          BodyCursor cur{msg.body};
          auto text = pg_read_cstring(cur);
          if (!text) co_return;
          co_await on_blocking_pool(*ctx_.pool, [this, &text, &out] { run_simple_query(s_, *text, out); });
          write_ready_for_query(out, s_.transaction_status());
          if (!co_await send(out, true)) co_return;
          continue;
        }
        case 'S':
          write_ready_for_query(out, s_.transaction_status());
          if (!co_await send(out, true)) co_return;
          continue;
        case 'H':
          if (!co_await send(out, true)) co_return;
          continue;
        case 'X': co_return;
        case 'P': handled = handle_parse(s_, msg.body, out); break;
        case 'B': handled = handle_bind(s_, msg.body, out); break;
        case 'C': handled = handle_close(s_, msg.body, out); break;
        case 'D':
          if (!msg.body.empty() && msg.body[0] == 'S') {
            handled = handle_describe(s_, msg.body, out);
          } else {
            handled = co_await on_blocking_pool(*ctx_.pool, [this, &msg, &out] {
              return handle_describe(s_, msg.body, out);
            });
          }
          break;
        case 'E':
          handled = co_await on_blocking_pool(*ctx_.pool, [this, &msg, &out] {
            return handle_execute(s_, msg.body, out);
          });
          break;
        case 'd':
        case 'c':
        case 'f': write_error_response(out, core::SqlError::make("0A000", "COPY is not supported")); break;
        default:
          co_await fatal("08P01", "unknown message type " + type_char(msg.type));
          co_return;
      }
      if (!handled) co_return;  // a field that cannot be read: no answer
      if (!out.empty() && out[0] == 'E') {
        if (!co_await send(out, true)) co_return;
        if (!co_await recover()) co_return;
        continue;
      }
      if (!co_await send(out, false)) co_return;
    }
  }

  // After an error everything up to the next Sync is discarded, queries included, so the rest
  // of a failed pipeline never runs. False when the connection ends meanwhile.
  asio::awaitable<bool> recover() {
    for (;;) {
      auto next = co_await reader_.next(Framing::Typed);
      if (!next || !*next) co_return false;
      if ((*next)->type == 'X') co_return false;
      if ((*next)->type == 'S') {
        OutputBuffer out;
        write_ready_for_query(out, s_.transaction_status());
        co_return co_await send(out, true);
      }
    }
  }

  PgStream& stream_;
  PgMessageReader& reader_;
  const PgServerContext& ctx_;
  WireSession s_;
  OutputBuffer pending_;
};

}  // namespace

std::expected<SessionIdentity, FatalAnswer> pg_check_password(core::Engine& engine, const std::string& credential,
                                                              const std::string& database) {
  auto found = engine.resolve_key(credential);
  if (!found || !*found) return std::unexpected(password_failed(database));
  const core::ResolvedKey& rk = **found;
  if (rk.key.revoked_at) return std::unexpected(password_failed(database));
  if (rk.database ? *rk.database != database : database.empty()) return std::unexpected(password_failed(database));
  auto db = engine.database(database);
  if (!db) return std::unexpected(FatalAnswer{"3D000", "database \"" + database + "\" does not exist"});
  SessionIdentity id;
  id.database = std::move(*db);
  id.principal.role = rk.key.role;
  id.principal.tenant = rk.key.tenant;
  id.principal.user_id = rk.key.user_id;
  id.principal.label = rk.key.id;
  id.principal.admin = rk.key.admin;
  id.principal.database = database;
  return id;
}

asio::awaitable<void> pg_session(PgStream& stream, PgMessageReader& reader, const StartupMessage& startup,
                                 const PgServerContext& ctx) {
  const std::string database = startup.requested_database();
  OutputBuffer out = new_output_buffer();
  write_auth_cleartext_request(out);
  if (co_await stream.write_all(out)) co_return;
  auto next = co_await reader.next(Framing::Typed);
  if (!next || !*next) co_return;
  auto fatal = [&](std::string_view code, std::string_view message) -> asio::awaitable<void> {
    OutputBuffer f;
    write_fatal_response(f, code, message);
    co_await stream.write_all(f);
  };
  if ((*next)->type != 'p') {
    co_await fatal("08P01", "expected a password message");
    co_return;
  }
  BodyCursor cur{(*next)->body};
  auto credential = pg_read_cstring(cur);
  if (!credential) co_return;
  auto identity = co_await on_blocking_pool(*ctx.pool, [&ctx, &credential, &database] {
    return pg_check_password(*ctx.engine, *credential, database);
  });
  if (!identity) {
    co_await fatal(identity.error().code, identity.error().message);
    co_return;
  }
  out.clear();
  write_greeting(out, startup.application_name(), ctx.process_id);
  if (co_await stream.write_all(out)) co_return;
  WireSession state;
  state.database = std::move(identity->database);
  state.principal = std::move(identity->principal);
  Session session(stream, reader, ctx, std::move(state));
  co_await session.run();
}

}  // namespace tarvik::server
