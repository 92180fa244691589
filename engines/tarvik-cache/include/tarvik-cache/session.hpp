#pragma once

// Session: the state of one authenticated Redis-protocol connection. The connection hands it
// every parsed request and writes what comes back. The session answers the commands that
// concern the connection itself (MULTI/EXEC/DISCARD, WATCH, SELECT, RESET, QUIT, AUTH after
// login, MONITOR, HELLO, CLIENT and the subscribe family) and sends everything else to the
// shared CacheStore. A session belongs to one connection task and is never shared; all it
// touches of other connections goes through short locked operations of the store.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik-cache/resp.hpp"
#include "tarvik-cache/state.hpp"
#include "tarvik-cache/store.hpp"

namespace tarvik::cache {

// Who a connection authenticated as: the key namespace of its credential (empty for an admin
// key), the user name CLIENT shows, and whether it may run admin commands and MONITOR.
struct SessionIdentity {
  std::string name_space;
  std::string user = "default";
  bool admin = false;
};

// Checks a credential presented again after login (AUTH, HELLO ... AUTH): nothing when it
// passes, else the error reply to answer. A later AUTH never changes the connection's binding.
using CredentialCheck = std::function<std::optional<RespReply>(std::string_view credential)>;

struct SessionOutcome {
  enum class Kind : std::uint8_t { Reply, Replies, Blocked, Quit, Monitor };
  Kind kind = Kind::Reply;
  RespReply reply;                 // Reply, Quit
  std::vector<RespReply> replies;  // Replies
  // Confirmations of (P)SUBSCRIBE and (P)UNSUBSCRIBE: written whatever the reply mode, as the
  // messages that follow them are, so that a subscriber under CLIENT REPLY OFF stays in step.
  bool push = false;
  // Blocked: how long to wait (none: without limit), the keys' wake-up signals and the request
  // to run again.
  std::optional<std::uint64_t> timeout_ms;
  std::vector<std::shared_ptr<WakeSignal>> waiters;
  Argv request;

  static SessionOutcome of(RespReply r) {
    SessionOutcome o;
    o.reply = std::move(r);
    return o;
  }
};

// Reply modes of CLIENT REPLY, applied by the connection when it writes.
enum class ReplyMode : std::uint8_t { On = 0, Off = 1, Skip = 2 };

class Session {
 public:
  // Registers the client in the store's registry with its address, user and outbox.
  Session(CacheStore store, SessionIdentity identity, std::string address, MessageSender sender,
          CredentialCheck check_credential);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  SessionOutcome handle(const Argv& request);
  // The command-table row of a request that handle would send to the store as a plain command
  // (outside MULTI and subscriptions, not a command of the connection, with a fitting arity);
  // null for any other request.
  const CommandSpec* plain_row(const Argv& request) const;
  // Whether the request runs Lua (EVAL and FCALL in their forms, FUNCTION LOAD), which may
  // hold the store lock up to the script time limit.
  static bool runs_script(const Argv& request);
  // The same of a request whose row is known.
  static bool runs_script(const CommandSpec& row, const Argv& request);
  // Whether the request is an EXEC whose queue holds a request that runs Lua.
  bool exec_runs_script(const Argv& request) const;
  // handle of several requests, each with its plain_row, under one taking of the store lock: a
  // pipeline's commands pay for the lock once. They run in order, and the run stops after one
  // that blocks; how many ran. Their outcomes stay here until the next run, so that a reply is
  // written from where the command left it: plain_reply(i) for one that did not block, else
  // plain_blocked(i, its request).
  std::size_t handle_plain_run(std::span<const Argv> requests, std::span<const CommandSpec* const> rows);
  const RespReply* plain_reply(std::size_t i) const {
    return run_outcomes_[i].block ? nullptr : &run_outcomes_[i].reply;
  }
  SessionOutcome plain_blocked(std::size_t i, const Argv& request) {
    return outcome_of(std::move(run_outcomes_[i]), request, true);
  }
  // The HELLO ... AUTH that logged the connection in: its credential was already checked.
  SessionOutcome handle_login_hello(const Argv& request);
  SessionOutcome rerun_blocked(const Argv& request, bool timed_out);
  // A blocked command ended without running again (CLIENT UNBLOCK ... ERROR).
  void end_blocked();
  void unwatch_all();
  void unsubscribe_all();
  // Whether the connection listens to a channel or a pattern.
  bool subscribed() const { return !channels_.empty() || !patterns_.empty(); }

  std::uint64_t client_id() const { return client_id_; }
  ProtocolVersion protocol() const { return protocol_; }
  ReplyMode reply_mode() const { return reply_mode_; }
  void set_reply_mode(ReplyMode m) { reply_mode_ = m; }
  std::uint8_t db() const { return db_; }
  CacheStore& store() { return store_; }

 private:
  // Whether a request of this row and argument count is a plain command (see plain_row).
  bool runs_plain(const CommandSpec* row, std::size_t argc) const;
  SessionOutcome hello(const Argv& request);
  SessionOutcome subscribe(const Argv& request, bool pattern);
  SessionOutcome unsubscribe(const Argv& request, bool pattern);
  RespReply client_command(const Argv& request);
  std::optional<RespReply> set_name(const Bytes& name);
  SessionOutcome exec();
  SessionOutcome reset();
  // With `touched`, the command also counts as the connection's last one (see handle).
  SessionOutcome run(const Argv& request, bool may_block, const std::string* touched = nullptr);
  // run of a plain command with its row found and its arity checked.
  SessionOutcome run_prepared(const CommandSpec& row, const Argv& request);
  SessionOutcome outcome_of(CommandOutcome out, const Argv& request, bool may_block);
  CommandContext context(bool may_block) const;
  // Everything of a context but its key prefix.
  void fill_context(CommandContext& ctx, bool may_block) const;
  // context(true) for a run of plain commands, kept from run to run so that the key prefix is
  // not copied for each.
  const CommandContext& plain_context();
  // The session's namespace never changes, so the prefix is made again only when its
  // database did, not for every command's context.
  const Bytes& key_prefix() const {
    if (prefix_.empty() || prefix_db_ != db_) {
      prefix_ = key_prefix_for(db_, identity_.name_space);
      prefix_db_ = db_;
    }
    return prefix_;
  }
  std::string channel_space() const;
  void touch(std::string_view command);

  CacheStore store_;
  SessionIdentity identity_;
  MessageSender sender_;
  CredentialCheck check_credential_;
  std::uint64_t client_id_ = 0;
  // The client's registry record, which stays until the connection drops the client.
  ClientInfo* record_ = nullptr;
  std::uint8_t db_ = 0;
  mutable Bytes prefix_;
  mutable std::uint8_t prefix_db_ = 0;
  ProtocolVersion protocol_ = 2;
  ReplyMode reply_mode_ = ReplyMode::On;
  bool blocked_ = false;  // as last told to the registry
  std::vector<WatchedKey> watched_;
  std::vector<Bytes> channels_;
  std::vector<Bytes> patterns_;
  std::optional<std::vector<Argv>> queue_;
  bool multi_error_ = false;
  bool login_hello_ = false;
  // The stored arguments of the running command, kept so their strings' room is reused.
  Argv prepared_;
  // The same for a run of commands, with the run's commands and outcomes.
  std::vector<Argv> prepared_run_;
  // The name plain_row last looked up, as the client wrote it, and its row: a pipeline mostly
  // repeats one command, whose name then costs a comparison instead of a lookup.
  mutable Bytes last_name_;
  mutable const CommandSpec* last_row_ = nullptr;
  CommandContext plain_ctx_;
  std::uint8_t plain_ctx_db_ = 0;
  std::vector<CacheStore::PreparedCommand> run_commands_;
  std::vector<CommandOutcome> run_outcomes_;
};

// What the connection writes for an item of its outbox: a message push, a monitor line, or
// nothing for a close request (the connection then ends).
std::optional<RespReply> push_message_reply(const ClientMessage& message);

// The MONITOR line of a request: time, database and address, then every argument quoted.
// Credentials are masked; quotes, backslashes, CR and LF are escaped so client input can
// never forge a line of its own.
std::string monitor_line(std::uint64_t now_ms, std::uint8_t db, std::string_view address, const Argv& request);

}  // namespace tarvik::cache
