#include "wire/extended_query.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tarvik-server/wire/bind_params.hpp"
#include "tarvik-server/wire/statement_split.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::server {

namespace {

using values::SqlError;

// Parse and ParameterDescription count parameters in 16 bits, read without a sign as
// PostgreSQL reads them.
constexpr std::size_t kMaxParameters = 65535;

SqlError no_statement(const std::string& name) {
  return SqlError::make(sqlstate::invalid_sql_statement_name, "prepared statement \"" + name + "\" does not exist");
}

SqlError no_portal(const std::string& name) {
  return SqlError::make(sqlstate::invalid_cursor_name, "portal \"" + name + "\" does not exist");
}

// The kind byte and the name after it; an empty body has neither and cannot be answered.
WireResult<std::pair<char, std::string>> kind_and_name(std::string_view body) {
  if (body.empty()) return std::unexpected(WireError{"short message"});
  BodyCursor cur{body, 1};
  std::string name = TARVIK_TRY(pg_read_cstring(cur));
  return std::pair{body[0], std::move(name)};
}

// DISCARD ALL run through a named portal closes that very portal: what the answer needs of it
// is held before the run, and the portal is not touched after it.
values::SqlResult<StatementResult> run_portal(WireSession& session, const Portal& portal) {
  std::vector<std::string> notes = portal.bind_notes;
  const std::shared_ptr<const ParsedStatement> parsed = portal.parsed;
  auto result = parsed ? run_wire_statement(session, *parsed, portal.text, portal.parameters)
                       : run_wire_statement(session, portal.text, portal.parameters);
  if (result) result->warnings.insert(result->warnings.begin(), notes.begin(), notes.end());
  return result;
}

// The columns of the statement's rows without running it, from the open transaction's view
// of the catalog when there is one; none when only a run tells them. A description that
// fails is left to the run, whose error the client then hears.
std::optional<std::vector<StatementColumn>> described_columns(WireSession& session,
                                                                    const ParsedStatement& st) {
  // Outside a transaction a spread database tells its columns only by a run.
  auto columns = session.tx       ? session.tx->describe_columns(st)
                 : session.spread ? values::SqlResult<std::optional<std::vector<StatementColumn>>>(std::nullopt)
                                  : session.database->describe_columns(session.principal, st);
  if (!columns) return std::nullopt;
  return std::move(*columns);
}

bool asks_binary(const std::vector<std::uint16_t>& formats) {
  return std::any_of(formats.begin(), formats.end(), [](std::uint16_t f) { return f != 0; });
}

// Whether the result formats of a Bind ask for any of the columns in binary whose binary form
// is not its text: one format stands for every column, several name one column each.
bool binary_column(const std::vector<std::uint16_t>& formats, const std::vector<StatementColumn>& columns) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::uint16_t format = formats.size() == 1 ? formats[0] : i < formats.size() ? formats[i] : 0;
    if (format != 0 && !binary_form_is_text(columns[i].type)) return true;
  }
  return false;
}

SqlError unannounced_rows_refused() {
  return SqlError::make(sqlstate::feature_not_supported,
                        "the columns of this statement are known only when it runs, and its description "
                        "announced none: describe the portal before Execute, or send it as a simple query");
}

// A statement that surely answers rows: a query, or a write with RETURNING.
bool answers_rows(const ParsedStatement& st) {
  switch (st.kind) {
    case StatementKind::Query:
    case StatementKind::Insert:
    case StatementKind::Update:
    case StatementKind::Delete: return st.returns_rows;
    default: return false;
  }
}

// A run that can have changed nothing, so that refusing its rows afterwards loses no write.
bool changes_nothing(const ParsedStatement& st) {
  return !st.writes && !(st.kind == StatementKind::Explain && st.analyze);
}

SqlError binary_results_refused() {
  return SqlError::make(sqlstate::feature_not_supported,
                        "results in binary format are not supported: ask for text results (with JDBC, "
                        "binaryTransfer=false)");
}

SqlError changed_result_type() {
  return SqlError::make(sqlstate::feature_not_supported, "cached plan must not change result type");
}

// JDBC tells this error from other 0A000 ones by the routine PostgreSQL names with it, and on it
// prepares the statement again and runs it once more; told only the code, it kept the statement
// and failed every later run of it.
void write_changed_result_type(OutputBuffer& out) {
  write_error_response(out, changed_result_type(), "RevalidateCachedQuery");
}

bool same_shape(const std::vector<StatementColumn>& a, const std::vector<StatementColumn>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const StatementColumn& x, const StatementColumn& y) { return x.name == y.name && x.type == y.type; });
}

// The rows of an Execute from row `from` on: at most `max_rows` of them when it is above 0, the
// rest kept in the portal behind PortalSuspended; the tag that ends a portal read in pieces
// counts the rows of its last piece. The rows left stay where they are and the portal keeps
// where the next piece starts: taking the sent rows off the front would move every row left at
// each piece, so that a large result read with a small fetch size took the square of its length.
// False, with only an ErrorResponse written, when the memory limits leave no room for the rows
// the portal would keep: the portal is of no further use then. `charge` is what the rows of a
// portal that goes on were counted at already.
bool write_rows_in_pieces(OutputBuffer& out, Portal* portal, StatementResult result, std::size_t from,
                          std::int32_t max_rows, bool continued, core::KeptRowsCharge charge = {}) {
  const auto limit = static_cast<std::size_t>(std::max<std::int32_t>(max_rows, 0));
  if (portal && limit > 0 && !result.columns.empty() && result.rows.size() - from > limit) {
    const std::size_t until = from + limit;
    // The rows kept for the next Execute outlive the statement, which no longer counts them.
    // Once counted, the charge goes down by what the sent rows held.
    if (continued) {
      std::size_t sent_bytes = 0;
      for (std::size_t i = from; i < until; ++i) sent_bytes += core::row_bytes(result.rows[i]) - sizeof(result.rows[i]);
      charge.shrink_to(charge.held() - std::min(charge.held(), sent_bytes));
    } else {
      std::size_t kept_bytes = result.rows.capacity() * sizeof(std::vector<values::Value>);
      for (std::size_t i = until; i < result.rows.size(); ++i)
        kept_bytes += core::row_bytes(result.rows[i]) - sizeof(result.rows[i]);
      if (charge.held() >= kept_bytes) {
        charge.shrink_to(kept_bytes);
      } else {
        auto taken = core::KeptRowsCharge::take(kept_bytes);
        if (!taken) {
          write_error_response(out, taken.error());
          return false;
        }
        charge = std::move(*taken);
      }
    }
    for (std::size_t i = from; i < until; ++i) {
      write_data_row(out, result.rows[i]);
      std::vector<values::Value>().swap(result.rows[i]);
    }
    for (const auto& w : result.warnings) write_warning_notice(out, w);
    result.warnings.clear();
    portal->suspended = std::move(result);
    portal->suspended_from = until;
    portal->rows_charge = std::move(charge);
    write_portal_suspended(out);
    return true;
  }
  // The last piece: at most one row limit's worth is left to move.
  result.rows.erase(result.rows.begin(), result.rows.begin() + static_cast<std::ptrdiff_t>(from));
  if (continued && result.command == "SELECT") result.row_count = result.rows.size();
  write_rows_and_tag(out, result, false);
  return true;
}

std::vector<std::string> column_names(const std::vector<StatementColumn>& columns) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const auto& c : columns) names.push_back(c.name);
  return names;
}

// A Describe of a portal tells the client the shape of its statement's rows as much as a
// Describe of the statement does: the statement keeps it (`by_run`: the names that a run told),
// unless it was parsed anew under its name since the portal was bound.
void announce_for_statement(WireSession& session, const Portal& portal, const std::vector<StatementColumn>& columns,
                            bool by_run) {
  if (columns.empty() || !portal.parsed) return;
  auto st = session.statements.find(portal.statement);
  if (st == session.statements.end() || st->second.parsed != portal.parsed) return;
  if (by_run) {
    st->second.announced.reset();
    st->second.told_names = column_names(columns);
  } else {
    st->second.announced = columns;
    st->second.told_names.reset();
  }
}

// The parameter types a Bind's binary values are read by: those Parse declared, and text for
// the rest once Describe of the statement has told the client so (asyncpg encodes every value
// for the type it was told).
std::vector<std::uint32_t> told_types(const PreparedStatement& st) {
  std::vector<std::uint32_t> types = st.declared_types;
  if (!st.parameters_described) return types;
  types.resize(st.parameter_count, pg_oid::kUnspecified);
  for (auto& t : types)
    if (t == pg_oid::kUnspecified) t = pg_oid::kText;
  return types;
}

void write_columns(OutputBuffer& out, std::vector<StatementColumn> columns) {
  if (columns.empty()) return write_no_data(out);
  if (auto wide = too_many_columns(columns.size())) return write_error_response(out, *wide);
  StatementResult shape;
  shape.columns = std::move(columns);
  write_row_description(out, shape);
}

}  // namespace

std::size_t pg_count_parameters(std::string_view text) {
  std::size_t highest = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$') continue;
    std::size_t j = i + 1;
    std::uint64_t n = 0;
    bool fits = true;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') {
      const auto d = static_cast<std::uint64_t>(text[j] - '0');
      if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) fits = false;
      if (fits) n = n * 10 + d;
      ++j;
    }
    if (j == i + 1) continue;
    if (fits && n > highest) highest = static_cast<std::size_t>(n);
    i = j - 1;
  }
  return highest;
}

WireResult<void> handle_parse(WireSession& session, std::string_view body, OutputBuffer& out) {
  BodyCursor cur{body};
  std::string name = TARVIK_TRY(pg_read_cstring(cur));
  const std::size_t text_at = cur.pos;
  std::string text = TARVIK_TRY(pg_read_cstring(cur));
  // The text as sent (the reader has replaced what is not UTF-8).
  if (auto refusal = pg_utf8_refusal(body.substr(text_at, cur.pos - 1 - text_at))) {
    if (session.tx) session.tx->fail();
    write_error_response(out, SqlError{kCharacterNotInRepertoire, std::move(*refusal)});
    return {};
  }
  PreparedStatement st;
  // The declared types decide how binary parameter values are read. A client may leave the
  // list out altogether.
  if (!cur.at_end()) {
    const auto count = static_cast<std::uint16_t>(TARVIK_TRY(pg_read_i16(cur)));
    for (std::uint16_t i = 0; i < count; ++i) {
      const std::int32_t oid = TARVIK_TRY(pg_read_i32(cur));
      st.declared_types.push_back(static_cast<std::uint32_t>(oid));
    }
  }
  // One statement per Parse: running the first of several and dropping the rest would report
  // success for statements that never ran.
  auto parsed = session.database->statements().parse_statements_shared(text);
  const std::size_t statements = parsed ? (*parsed)->size() : split_statements_text(text).size();
  if (statements > 1) {
    write_error_response(out, SqlError::make(sqlstate::syntax_error, "send one statement per query; use a transaction to run several"));
    return {};
  }
  st.empty = is_blank(text) || (parsed && statements == 0);
  if (parsed && statements == 1) {
    st.parsed = std::shared_ptr<const ParsedStatement>(*parsed, &(*parsed)->front());
    st.parameter_count = st.parsed->parameters.value_or(pg_count_parameters(text));
  } else {
    st.parameter_count = pg_count_parameters(text);
  }
  if (st.parameter_count > kMaxParameters) {
    write_error_response(out, SqlError::make(sqlstate::too_many_arguments, "a statement may have at most 65535 parameters"));
    return {};
  }
  st.text = std::move(text);
  session.statements.insert_or_assign(std::move(name), std::move(st));
  write_parse_complete(out);
  return {};
}

WireResult<void> handle_bind(WireSession& session, std::string_view body, OutputBuffer& out) {
  BodyCursor cur{body};
  std::string portal_name;
  std::string statement_name;
  std::vector<std::uint16_t> formats;
  std::vector<RawParam> values;
  std::vector<std::uint16_t> result_formats;
  // The counts are unsigned 16-bit; a message that declares more than it carries is the
  // client's error to hear about, and the connection goes on after the next Sync.
  auto read_fields = [&]() -> WireResult<bool> {
    portal_name = TARVIK_TRY(pg_read_cstring(cur));
    statement_name = TARVIK_TRY(pg_read_cstring(cur));
    const auto format_count = static_cast<std::uint16_t>(TARVIK_TRY(pg_read_i16(cur)));
    for (std::uint32_t i = 0; i < format_count; ++i)
      formats.push_back(static_cast<std::uint16_t>(TARVIK_TRY(pg_read_i16(cur))));
    const auto value_count = static_cast<std::uint16_t>(TARVIK_TRY(pg_read_i16(cur)));
    values.reserve(std::min<std::size_t>(value_count, (body.size() - cur.pos) / 4));
    for (std::uint32_t i = 0; i < value_count; ++i) {
      const std::int32_t len = TARVIK_TRY(pg_read_i32(cur));
      if (len == -1) {
        values.emplace_back(std::nullopt);
        continue;
      }
      if (len < 0 || static_cast<std::size_t>(len) > body.size() - cur.pos) return false;
      values.emplace_back(std::string(body.substr(cur.pos, static_cast<std::size_t>(len))));
      cur.pos += static_cast<std::size_t>(len);
    }
    // A body that ends before the result formats asks for none (every column as text).
    if (cur.pos < body.size()) {
      const auto result_count = static_cast<std::uint16_t>(TARVIK_TRY(pg_read_i16(cur)));
      for (std::uint32_t i = 0; i < result_count; ++i)
        result_formats.push_back(static_cast<std::uint16_t>(TARVIK_TRY(pg_read_i16(cur))));
    }
    return true;
  };
  auto complete = read_fields();
  if (!complete || !*complete) {
    write_error_response(out, SqlError::make(sqlstate::protocol_violation, "insufficient data left in message"));
    return {};
  }
  auto st = session.statements.find(statement_name);
  if (st == session.statements.end()) {
    write_error_response(out, no_statement(statement_name));
    return {};
  }
  if (values.size() != st->second.parameter_count) {
    write_error_response(out, SqlError::make(sqlstate::protocol_violation, "bind message supplies " + std::to_string(values.size()) +
                                                          " parameters, but prepared statement \"" + statement_name +
                                                          "\" requires " +
                                                          std::to_string(st->second.parameter_count)));
    return {};
  }
  // A table changed since the client was told the rows' shape: rows of another shape would
  // be read by the old description. When the shape cannot be told without a run, the run
  // answers (a dropped table's error, for one), and its rows are held to the old shape.
  std::optional<std::vector<StatementColumn>> held_shape;
  if (st->second.announced && st->second.parsed) {
    auto now = described_columns(session, *st->second.parsed);
    if (now && !same_shape(*now, *st->second.announced)) {
      write_changed_result_type(out);
      return {};
    }
    // Only a statement that changes nothing is held: a write's rows come after it committed,
    // and refusing every such write before it runs would refuse the many whose shape stayed.
    if (!now && changes_nothing(*st->second.parsed)) held_shape = st->second.announced;
  }
  std::optional<std::vector<std::string>> held_names;
  if (st->second.told_names && st->second.parsed) {
    auto now = described_columns(session, *st->second.parsed);
    if (now && column_names(*now) != *st->second.told_names) {
      write_changed_result_type(out);
      return {};
    }
    if (!now && changes_nothing(*st->second.parsed)) held_names = st->second.told_names;
  }
  std::vector<std::string> bind_notes;
  auto params = pg_decode_bind_params(values, formats, told_types(st->second), &bind_notes);
  if (!params) {
    write_error_response(out, params.error());
    return {};
  }
  // The announced shape is kept only where Execute may need it: a portal that asks for binary
  // columns.
  auto announced = asks_binary(result_formats) ? st->second.announced : std::nullopt;
  session.portals.insert_or_assign(std::move(portal_name),
                                   Portal{st->second.text, st->second.parsed, std::move(*params), std::nullopt,
                                          st->second.empty, std::move(result_formats), false, std::move(announced),
                                          st->second.rows_unannounced, std::nullopt, std::move(bind_notes),
                                          std::move(held_shape), {}, 0, statement_name, std::move(held_names)});
  write_bind_complete(out);
  return {};
}

WireResult<void> handle_describe(WireSession& session, std::string_view body, OutputBuffer& out) {
  auto [kind, name] = TARVIK_TRY(kind_and_name(body));
  if (kind == 'S') {
    auto st = session.statements.find(name);
    if (st == session.statements.end()) {
      write_error_response(out, no_statement(name));
      return {};
    }
    // Parameters as Parse declared them, else as text; the rows are announced where the
    // statement's columns are known without running it, and otherwise none are.
    write_parameter_description(out, st->second.parameter_count, st->second.declared_types);
    st->second.parameters_described = true;
    std::optional<std::vector<StatementColumn>> columns;
    if (st->second.parsed) columns = described_columns(session, *st->second.parsed);
    if (columns && !columns->empty()) st->second.announced = *columns;
    st->second.rows_unannounced = st->second.parsed && st->second.parsed->returns_rows && !columns;
    write_columns(out, columns ? std::move(*columns) : std::vector<StatementColumn>{});
    return {};
  }
  auto portal = session.portals.find(name);
  if (portal == session.portals.end()) {
    write_error_response(out, no_portal(name));
    return {};
  }
  if (portal->second.empty) {
    write_no_data(out);
    return {};
  }
  // A portal a row limit suspended has run: its rows left tell its shape.
  if (portal->second.suspended) {
    portal->second.described = true;
    write_row_description(out, *portal->second.suspended);
    return {};
  }
  if (!portal->second.kept && portal->second.parsed) {
    if (auto columns = described_columns(session, *portal->second.parsed)) {
      portal->second.described = true;
      announce_for_statement(session, portal->second, *columns, false);
      write_columns(out, std::move(*columns));
      return {};
    }
  }
  // Columns only a run tells: the portal runs now, and the next Execute sends its rows.
  if (!portal->second.kept) {
    auto result = run_portal(session, portal->second);
    if (!result) {
      write_error_response(out, result.error());
      return {};
    }
    // Found again: the statement may have closed the session's portals (DISCARD ALL).
    portal = session.portals.find(name);
    if (portal == session.portals.end()) {
      write_no_data(out);
      return {};
    }
    // Kept for the Execute that follows, the rows outlive the statement as a suspended
    // portal's do, and are counted alike.
    auto charge = core::KeptRowsCharge::take(core::rows_bytes(result->rows));
    if (!charge) {
      write_error_response(out, charge.error());
      session.portals.erase(portal);
      return {};
    }
    portal->second.kept = std::move(*result);
    portal->second.rows_charge = std::move(*charge);
  }
  portal->second.described = true;
  const StatementResult& kept = *portal->second.kept;
  announce_for_statement(session, portal->second, kept.columns, true);
  if (kept.columns.empty()) {
    write_no_data(out);
  } else if (auto wide = too_many_columns(kept.columns.size())) {
    write_error_response(out, *wide);
  } else {
    write_row_description(out, kept);
  }
  return {};
}

WireResult<void> handle_execute(WireSession& session, std::string_view body, OutputBuffer& out) {
  BodyCursor cur{body};
  std::string name = TARVIK_TRY(pg_read_cstring(cur));
  // A body that ends before the row limit asks for every row.
  const std::int32_t max_rows = pg_read_i32(cur).value_or(0);
  auto portal = session.portals.find(name);
  if (portal == session.portals.end()) {
    write_error_response(out, no_portal(name));
    return {};
  }
  if (portal->second.empty) {
    write_empty_query_response(out);
    return {};
  }
  // A portal suspended by a row limit goes on where it stopped; its statement ran already.
  if (portal->second.suspended) {
    StatementResult rest = std::move(*portal->second.suspended);
    portal->second.suspended.reset();
    if (!write_rows_in_pieces(out, &portal->second, std::move(rest), portal->second.suspended_from, max_rows, true,
                              std::move(portal->second.rows_charge)))
      session.portals.erase(portal);
    return {};
  }
  // Rows go as text whatever Bind asked for. A client told so by Describe of the portal reads
  // them as text; one that asked for binary columns and was not told would read the text's
  // bytes as binary values (the text "1234" of an int4 as 825373492), so such a run is
  // refused, before it runs where its shape is known without a run. Text and json columns
  // are their own binary form and go as asked.
  const bool binary_unannounced = !portal->second.described && asks_binary(portal->second.result_formats);
  if (binary_unannounced) {
    const ParsedStatement* parsed = portal->second.parsed.get();
    // A text that does not parse answers why: its formats refused in its place, a client
    // (asyncpg asks every column in binary) heard of binary results for a misspelt word.
    if (!parsed) {
      auto again = session.database->statements().parse_one_statement_shared(portal->second.text);
      if (!again) {
        write_error_response(out, again.error());
        return {};
      }
    }
    std::optional<std::vector<StatementColumn>> shape = portal->second.announced;
    if (!shape && parsed) shape = described_columns(session, *parsed);
    const bool no_rows = parsed && !parsed->returns_rows;
    if (!no_rows && (shape ? binary_column(portal->second.result_formats, *shape)
                           : !(parsed && parsed->reads_only()))) {
      write_error_response(out, binary_results_refused());
      return {};
    }
  }
  // A client told by Describe of the statement that no rows come reads rows without their
  // columns: every value of them lost while the answer looks whole. A write that surely answers
  // rows is refused before it runs; any other statement once its run answers columns, when that
  // run changed nothing, so that a query that fails still tells why.
  const ParsedStatement* unannounced =
      portal->second.rows_unannounced && !portal->second.described ? portal->second.parsed.get() : nullptr;
  if (unannounced && answers_rows(*unannounced) && !changes_nothing(*unannounced)) {
    write_error_response(out, unannounced_rows_refused());
    return {};
  }
  // Rows held to the shape Describe of the statement announced: refused once they show another.
  std::optional<std::vector<StatementColumn>> held_shape =
      portal->second.described ? std::nullopt : portal->second.held_shape;
  std::optional<std::vector<std::string>> held_names =
      portal->second.described ? std::nullopt : portal->second.held_names;
  const std::vector<std::uint16_t> result_formats =
      binary_unannounced ? portal->second.result_formats : std::vector<std::uint16_t>{};
  values::SqlResult<StatementResult> result;
  core::KeptRowsCharge kept_charge;
  if (portal->second.kept) {
    result = std::move(*portal->second.kept);
    portal->second.kept.reset();
    kept_charge = std::move(portal->second.rows_charge);
  } else {
    result = run_portal(session, portal->second);
  }
  if (!result) {
    write_error_response(out, result.error());
    return {};
  }
  if ((held_shape && !same_shape(result->columns, *held_shape)) ||
      (held_names && column_names(result->columns) != *held_names)) {
    write_changed_result_type(out);
    return {};
  }
  if (unannounced && !result->columns.empty() && changes_nothing(*unannounced)) {
    write_error_response(out, unannounced_rows_refused());
    return {};
  }
  if (binary_column(result_formats, result->columns)) {
    write_error_response(out, binary_results_refused());
    return {};
  }
  if (auto wide = too_many_columns(result->columns.size())) {
    write_error_response(out, *wide);
    return {};
  }
  // Found again: the statement may have closed the session's portals (DISCARD ALL).
  portal = session.portals.find(name);
  if (!write_rows_in_pieces(out, portal == session.portals.end() ? nullptr : &portal->second, std::move(*result), 0,
                            max_rows, false, std::move(kept_charge)))
    session.portals.erase(portal);
  return {};
}

WireResult<void> handle_close(WireSession& session, std::string_view body, OutputBuffer& out) {
  auto [kind, name] = TARVIK_TRY(kind_and_name(body));
  if (kind == 'S') {
    session.statements.erase(name);
  } else {
    session.portals.erase(name);
  }
  write_close_complete(out);
  return {};
}

}  // namespace tarvik::server
