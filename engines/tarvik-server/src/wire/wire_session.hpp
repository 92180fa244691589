#pragma once

// The state of one PostgreSQL session after its start-up, and the statement runner that keeps
// BEGIN, COMMIT and ROLLBACK in the session and hands every other statement to the engine.
// Everything here blocks on the engine: it runs on the blocking pool, one call at a time per
// session, so the session itself needs no lock.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik-values/sql_error.hpp"
#include "tarvik-storage/database.hpp"
#include "tarvik-core/session/spread_database.hpp"
#include "tarvik-core/session/interactive_tx.hpp"
#include "tarvik-core/session/statement_memory.hpp"
#include "tarvik-storage/statements.hpp"
#include "tarvik-server/wire/backend.hpp"

namespace tarvik::server {

struct PreparedStatement {
  std::string text;
  // The statement as the database's engine parsed it at Parse; none when it did not parse, so
  // that its error answers Execute, as it would without a Parse.
  std::shared_ptr<const ParsedStatement> parsed;
  std::size_t parameter_count = 0;
  // The parameter types the client declared in Parse (0 for unspecified); binary values are
  // read by them.
  std::vector<std::uint32_t> declared_types;
  // Describe of the statement told the client its parameter types, those left unspecified as
  // text: a binary value for one of them is then text's binary form, its UTF-8 bytes. Without
  // that description an unspecified binary value could be anything of its length.
  bool parameters_described = false;
  // Nothing but white space, semicolons or comments: Execute answers EmptyQueryResponse, as
  // drivers that check a connection with an empty query expect.
  bool empty = false;
  // The row shape that Describe of the statement, or of a portal bound from it, announced. A
  // client may read the rows of later runs by it without describing them again (JDBC does
  // with a named statement), so a portal is bound only while the statement still has it.
  std::optional<std::vector<StatementColumn>> announced;
  // The column names a Describe of a portal bound from the statement told where only a run
  // could tell its shape; held as `announced` is, by the names alone, since the types a run
  // reports may follow its values (a column of NULLs).
  std::optional<std::vector<std::string>> told_names;
  // Describe of the statement answered NoData for a statement that may answer rows, whose
  // columns only a run tells: a client that reads its rows by that description would take
  // them for rows without columns.
  bool rows_unannounced = false;
};

struct Portal {
  std::string text;  // a copy: closing or re-parsing the statement leaves the portal as it is
  std::shared_ptr<const ParsedStatement> parsed;  // as PreparedStatement::parsed
  std::vector<values::Value> parameters;
  // The result of a Describe, sent by the next Execute instead of running the statement again.
  std::optional<StatementResult> kept;
  bool empty = false;  // as PreparedStatement::empty
  // The result formats Bind asked for (none: all text) and whether Describe of the portal
  // answered since: its RowDescription tells the client that every column comes as text.
  std::vector<std::uint16_t> result_formats;
  bool described = false;
  // The shape Describe of the statement announced, when it did and this portal asks for binary
  // columns: such a client may read the rows by it and its own formats.
  std::optional<std::vector<StatementColumn>> announced;
  // As PreparedStatement::rows_unannounced when Bind made the portal; Describe of the portal
  // (`described`) tells the client the shape after all.
  bool rows_unannounced = false;
  // The rows an Execute with a row limit left unsent, which the next Execute of the portal
  // goes on with instead of running the statement again.
  std::optional<StatementResult> suspended;
  // What Bind could not keep of the parameters as sent, told with every run of the portal.
  std::vector<std::string> bind_notes;
  // The shape Describe of the statement announced, when Bind could not tell the statement's
  // shape without running it (a spread database outside a transaction, a table replaced by a
  // view): the rows of the run must have it, since the client reads them by it.
  std::optional<std::vector<StatementColumn>> held_shape;
  // What the `kept` or `suspended` rows cost, counted until an Execute takes them or the
  // portal closes.
  core::KeptRowsCharge rows_charge;
  // The first of the `suspended` rows not sent yet: the rows before it went out already.
  std::size_t suspended_from = 0;
  // The name of the prepared statement the portal was bound from.
  std::string statement;
  // As `held_shape`, for a statement whose shape a run told: the names its rows must have.
  std::optional<std::vector<std::string>> held_names;
};

struct WireSession {
  // The local record parses every statement; a spread database homed here runs them.
  std::shared_ptr<Database> database;
  std::shared_ptr<core::SpreadDatabase> spread;
  // The spread database that the local record became, once it moved into the cluster; none
  // outside a cluster. A session bound to the local record before the move follows it.
  std::function<values::SqlResult<std::shared_ptr<core::SpreadDatabase>>()> follow;
  Principal principal;
  std::optional<core::InteractiveTx> tx;
  std::map<std::string, PreparedStatement> statements;
  std::map<std::string, Portal> portals;

  // The application_name the client last heard of, at start-up or in a ParameterStatus.
  std::string reported_application_name;

  // 'I' without a transaction, 'E' when the open one failed, else 'T'.
  char transaction_status() const;
  // A ParameterStatus for application_name when its value changed since the client last heard
  // of it (a SET, RESET, DISCARD ALL, or the end of a transaction that SET it), sent before
  // ReadyForQuery as PostgreSQL sends it.
  void report_settings(OutputBuffer& out);
  // Rolls back a transaction still open; its result is of no interest any more.
  void end_transaction();
};

// Whether the text holds nothing but Unicode white space.
bool is_blank(std::string_view text);

// A session still on the local record of a database that moved into the cluster rebinds to the
// spread database: the statement that finds the move is refused with 40001 (run it again) and
// an open transaction ends, since it read the old copy; every later one runs on the new home.
values::SqlResult<void> follow_moved_database(WireSession& session);

// One statement in the session, routed by its parsed kind: BEGIN/START, COMMIT/END and
// ROLLBACK/ABORT (not ROLLBACK TO) are the session's own; everything else runs in the open transaction, or as its own
// transaction without one. `text` is the statement's own text, for the audit log.
values::SqlResult<StatementResult> run_wire_statement(WireSession& session, const ParsedStatement& st,
                                                          const std::string& text,
                                                          const std::vector<values::Value>& params);
// The same for a text of one statement, parsed first.
values::SqlResult<StatementResult> run_wire_statement(WireSession& session, const std::string& text,
                                                          const std::vector<values::Value>& params);

// A simple query under way, answered without its ReadyForQuery. The text is parsed once, so
// that a syntax error anywhere answers before anything runs; its statements then run one at a
// time, so that each one's answer can leave before the next runs and a query of many large
// answers never holds more than one of them. The first failing statement stops the rest.
class SimpleQuery {
 public:
  // Parses the text. A blank text, one that does not parse and one of no statements get their
  // whole answer here and are done at once.
  SimpleQuery(WireSession& session, std::string text, OutputBuffer& out);
  // Runs the next statement and appends its answer.
  void run_next(WireSession& session, OutputBuffer& out);
  bool done() const { return !statements_ || next_ >= statements_->size(); }
  // Whether a statement of it has run.
  bool started() const { return next_ > 0; }

 private:
  void refuse(WireSession& session, const values::SqlError& error, OutputBuffer& out);

  std::string text_;  // a text of one statement is that statement's own text
  SharedStatements statements_;
  std::size_t next_ = 0;
};

}  // namespace tarvik::server
