// SET and SHOW: the writable session settings (hnsw.ef_search, statement_timeout, the default
// access mode of transactions), the fixed server values that clients ask for, and the caller's
// identity under the reserved "tarvik." names.

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "set_show.hpp"
#include "tarvik-core/exec/session_timeout.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/exec/transaction_modes.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "tarvik-sql/printer.hpp"
#include "tarvik-sql/tokens.hpp"
#include "tarvik-text/text_util.hpp"

namespace tarvik::core {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Whether SET ROLE or SET SESSION AUTHORIZATION asks for the session's own role back (NONE,
// DEFAULT), which is the role every statement runs with already.
bool asks_own_role(const sql::SetVariable& set) {
  if (set.form == sql::SetVariable::Form::Reset || set.form == sql::SetVariable::Form::Default) return true;
  if (set.form == sql::SetVariable::Form::Assign) {
    if (set.values.size() != 1) return false;
    if (const auto* l = set.values[0].as<sql::Literal>(); l && l->kind == sql::Literal::Kind::String)
      return lower(l->value) == "none";
    const auto* c = set.values[0].as<sql::ColumnRef>();
    return c && !c->star && c->parts.size() == 1 && lower(c->parts[0].value) == "none";
  }
  std::string_view text = set.text;
  while (!text.empty() && (text.back() == ';' || text.back() == ' ' || text.back() == '\'' || text.back() == '"'))
    text.remove_suffix(1);
  const std::size_t at = text.find_last_of(" \t\n\r'\"");
  const std::string last = lower(std::string(at == std::string_view::npos ? text : text.substr(at + 1)));
  return last == "none" || last == "default";
}

constexpr std::int64_t kMaxTimeoutMs = 2147483647;

// A time in milliseconds: a number, or a number with one of the units ms, s, min, h, d.
std::optional<std::int64_t> timeout_ms_of(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  if (digits == 0 || digits > 12) return std::nullopt;
  std::int64_t n = std::stoll(std::string(text.substr(0, digits)));
  std::string_view unit = text.substr(digits);
  while (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
  static const std::pair<std::string_view, std::int64_t> units[] = {
      {"", 1}, {"ms", 1}, {"s", 1000}, {"min", 60'000}, {"h", 3'600'000}, {"d", 86'400'000}};
  for (const auto& [u, scale] : units)
    if (u == unit) return n * scale;
  return std::nullopt;
}

SqlError timeout_out_of_range(std::int64_t ms) {
  return SqlError::make(sqlstate::invalid_parameter_value, std::to_string(ms) +
                                                               " ms is outside the valid range for parameter "
                                                               "\"statement_timeout\" (0 .. 2147483647)");
}

// Writes one setting as SET does (`value` none: back to its default, as RESET does): for the
// session, or with LOCAL until the transaction ends. Outside BEGIN ... COMMIT a statement is a
// transaction of its own, so SET LOCAL there would end with it: it changes nothing, and says so.
void write_setting(const Principal& principal, const std::string& name, const std::optional<std::string>& value,
                   bool local, StatementResult& done) {
  auto& session = *principal.session;
  std::lock_guard lock(session.mutex);
  if (local && !session.at_commit) {
    done.warnings.push_back("SET LOCAL can only be used in transaction blocks");
    return;
  }
  auto put = [&](std::map<std::string, std::string>& values) {
    if (value) values[name] = *value;
    else values.erase(name);
  };
  put(session.values);
  if (!local && session.at_commit) put(*session.at_commit);
}

SqlResult<StatementResult> set_statement_timeout(ExecContext& ctx, const sql::SetVariable& set, StatementResult done) {
  if (set.form != sql::SetVariable::Form::Assign) {
    write_setting(ctx.principal, "statement_timeout", std::nullopt, set.local, done);
    return done;
  }
  if (set.values.size() != 1)
    return std::unexpected(SqlError::make(sqlstate::syntax_error, "SET statement_timeout takes one value"));
  auto value = TARVIK_TRY(eval_const_expr(ctx, set.values[0]));
  std::optional<std::int64_t> ms;
  std::string shown = value.is_null() ? "NULL" : value.to_text();
  if (value.kind() == Value::Kind::Int) {
    ms = value.as_int();
  } else if (value.kind() == Value::Kind::Text) {
    ms = timeout_ms_of(value.as_text());
  }
  if (!ms)
    return std::unexpected(SqlError::make(sqlstate::invalid_parameter_value,
                                          "invalid value for parameter \"statement_timeout\": \"" + shown + "\""));
  if (*ms < 0 || *ms > kMaxTimeoutMs) return std::unexpected(timeout_out_of_range(*ms));
  write_setting(ctx.principal, "statement_timeout", std::to_string(*ms), set.local, done);
  return done;
}

// The first schema a search_path names, past "$user" and pg_catalog; none when a value is
// neither a name nor a text.
std::optional<std::string> first_searched_schema(const std::vector<sql::Expr>& values) {
  for (const auto& v : values) {
    std::string schema;
    if (const auto* c = v.as<sql::ColumnRef>(); c && c->parts.size() == 1 && !c->star)
      schema = c->parts[0].quoted ? c->parts[0].value : lower(c->parts[0].value);
    else if (const auto* l = v.as<sql::Literal>(); l && l->kind == sql::Literal::Kind::String)
      schema = l->value;
    else
      return std::nullopt;
    if (schema != "$user" && schema != "pg_catalog") return schema;
  }
  return std::nullopt;
}

// The value of `SET name = value` (or TO) of a one-part name, as written: a literal's text, a
// bare word, else the expression's SQL; none for another form, or more than one value.
std::optional<std::string> assigned_text(const sql::SetVariable& set) {
  if (set.form != sql::SetVariable::Form::Assign || set.values.size() != 1) return std::nullopt;
  if (const auto* l = set.values[0].as<sql::Literal>(); l && l->kind != sql::Literal::Kind::Null) return l->value;
  if (const auto* c = set.values[0].as<sql::ColumnRef>(); c && !c->star && c->parts.size() == 1)
    return c->parts[0].value;
  return sql::to_sql(set.values[0]);
}

// The zone a SET TimeZone or SET TIME ZONE asks for, as written; none for any other SET.
std::optional<std::string> asked_time_zone(const sql::SetVariable& set) {
  if (set.name.size() != 1 || lower(set.name[0].value) != "timezone") return std::nullopt;
  if (set.form == sql::SetVariable::Form::Assign) return assigned_text(set);
  if (set.form != sql::SetVariable::Form::Other) return std::nullopt;
  // SET [SESSION | LOCAL] TIME ZONE value: the words after ZONE.
  auto tokens = sql::tokenize(set.text);
  if (!tokens) return std::nullopt;
  std::string zone;
  bool after = false;
  for (const auto& t : *tokens) {
    if (t.is_blank() || t.is(";")) continue;
    if (!after) {
      after = t.is_word("zone");
      continue;
    }
    zone += (zone.empty() || t.is("-") || t.is("+") || zone.back() == '-' || zone.back() == '+' ? "" : " ") + sql::token_value(t);
  }
  if (!after || zone.empty()) return std::nullopt;
  return zone;
}

// Whether a zone as SET names it is UTC (or the server's own, which is UTC).
bool names_utc(std::string zone) {
  zone = lower(std::move(zone));
  if (zone.starts_with("interval ")) {  // INTERVAL '+00:00' HOUR TO MINUTE: the offset
    zone.erase(0, 9);
    zone.erase(std::min(zone.find(' '), zone.size()));
  }
  static constexpr std::string_view utc[] = {"utc",     "etc/utc", "gmt",   "etc/gmt", "z",      "zulu",  "uct",
                                             "etc/uct", "universal", "etc/universal", "utc0", "gmt0", "default",
                                             "local",   "0",       "+0",    "-0",      "00:00",  "+00:00", "-00:00",
                                             "+00",     "-00"};
  return std::find(std::begin(utc), std::end(utc), zone) != std::end(utc);
}

// The encoding a SET client_encoding or SET NAMES asks for, as written; none for any other SET.
std::optional<std::string> asked_client_encoding(const sql::SetVariable& set) {
  if (set.name.size() != 1 || lower(set.name[0].value) != "client_encoding") return std::nullopt;
  if (set.form == sql::SetVariable::Form::Assign) return assigned_text(set);
  if (set.form != sql::SetVariable::Form::Other) return std::nullopt;
  // SET [SESSION | LOCAL] NAMES value: the word after NAMES (none for SET NAMES DEFAULT).
  auto tokens = sql::tokenize(set.text);
  if (!tokens) return std::nullopt;
  bool after = false;
  for (const auto& t : *tokens) {
    if (t.is_blank() || t.is(";")) continue;
    if (after) return t.is_word("default") ? std::nullopt : std::optional<std::string>(sql::token_value(t));
    after = t.is_word("names");
  }
  return std::nullopt;
}

// UTF8 under the spellings a server takes for it: case, dashes and underscores aside.
bool names_utf8(std::string_view encoding) {
  std::string word;
  for (char c : encoding)
    if (c != '-' && c != '_') word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return word == "utf8" || word == "unicode";
}

constexpr char kDefaultReadOnly[] = "default_transaction_read_only";

// A boolean setting's text as PostgreSQL reads it: true, false, yes, no or a start of one of
// them, on, off (or "of"), 1 or 0, in any case.
std::optional<bool> setting_bool(std::string_view text) {
  const std::string t = ascii_lower(text);
  auto starts = [&](std::string_view word, std::size_t at_least) {
    return t.size() >= at_least && t.size() <= word.size() && word.starts_with(t);
  };
  if (t == "1" || starts("true", 1) || starts("yes", 1) || starts("on", 2)) return true;
  if (t == "0" || starts("false", 1) || starts("no", 1) || starts("off", 2)) return false;
  return std::nullopt;
}

// The default takes effect at the next BEGIN, or the next statement outside one: the open
// transaction keeps the mode it began with.
void set_default_read_only(const Principal& principal, std::optional<bool> on, bool local, StatementResult& done) {
  write_setting(principal, kDefaultReadOnly, on ? std::optional<std::string>(*on ? "on" : "off") : std::nullopt, local,
                done);
}

SqlResult<StatementResult> set_default_transaction_read_only(ExecContext& ctx, const sql::SetVariable& set,
                                                             StatementResult done) {
  if (set.form == sql::SetVariable::Form::Reset || set.form == sql::SetVariable::Form::Default) {
    set_default_read_only(ctx.principal, std::nullopt, set.local, done);
    return done;
  }
  if (set.form != sql::SetVariable::Form::Assign) return done;
  if (set.values.size() != 1)
    return std::unexpected(SqlError::make(sqlstate::invalid_parameter_value,
                                          "SET default_transaction_read_only takes only one argument"));
  const std::optional<bool> on = assigned_boolean(set);
  if (!on)
    return std::unexpected(SqlError::make(sqlstate::invalid_parameter_value,
                                          "parameter \"default_transaction_read_only\" requires a Boolean value"));
  set_default_read_only(ctx.principal, on, set.local, done);
  return done;
}

}  // namespace

std::optional<bool> named_read_only(std::string_view modes) {
  auto tokens = sql::tokenize(modes);
  if (!tokens) return std::nullopt;
  std::vector<const sql::Token*> words;
  for (const auto& t : *tokens)
    if (t.kind == sql::TokenKind::Word && !t.quote) words.push_back(&t);
  std::optional<bool> read_only;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (!words[i]->is_word("read")) continue;
    if (words[i + 1]->is_word("only")) read_only = true;
    else if (words[i + 1]->is_word("write")) read_only = false;
  }
  return read_only;
}

std::optional<bool> assigned_boolean(const sql::SetVariable& set) {
  if (set.values.size() != 1) return std::nullopt;
  if (const auto* l = set.values[0].as<sql::Literal>(); l && l->kind != sql::Literal::Kind::Null)
    return setting_bool(l->value);
  if (const auto* c = set.values[0].as<sql::ColumnRef>(); c && !c->star && c->parts.size() == 1)
    return setting_bool(c->parts[0].value);
  return std::nullopt;
}

bool read_only_by_default(const Principal& principal) {
  if (!principal.session) return false;
  std::lock_guard lock(principal.session->mutex);
  auto it = principal.session->values.find(kDefaultReadOnly);
  return it != principal.session->values.end() && it->second == "on";
}

SqlResult<std::int64_t> statement_timeout_setting(std::string_view text) {
  auto ms = timeout_ms_of(text);
  if (!ms)
    return std::unexpected(SqlError::make(sqlstate::invalid_parameter_value,
                                          "invalid value for parameter \"statement_timeout\": \"" + std::string(text) + "\""));
  if (*ms > kMaxTimeoutMs) return std::unexpected(timeout_out_of_range(*ms));
  return *ms;
}

SqlResult<StatementResult> execute_set(ExecContext& ctx, const sql::SetVariable& set) {
  StatementResult done;
  // As PostgreSQL tags them: RESET and RESET ALL answer RESET, SET ... TO DEFAULT answers SET.
  const bool reset = set.form == sql::SetVariable::Form::Reset || set.form == sql::SetVariable::Form::ResetAll;
  done.command = reset ? "RESET" : "SET";
  if (set.form == sql::SetVariable::Form::ResetAll) {
    auto& session = *ctx.principal.session;
    std::lock_guard lock(session.mutex);
    session.values.clear();
    if (session.at_commit) session.at_commit->clear();
    return done;
  }
  if (set.name.size() == 1 && lower(set.name[0].value) == "statement_timeout") return set_statement_timeout(ctx, set, done);
  if (set.name.size() == 1 && lower(set.name[0].value) == kDefaultReadOnly)
    return set_default_transaction_read_only(ctx, set, done);
  // SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY (or READ WRITE): the default of the
  // transactions that follow, the one open keeping its mode.
  if (set.form == sql::SetVariable::Form::Other && set.name.size() == 1 &&
      lower(set.name[0].value) == "session characteristics") {
    if (auto mode = named_read_only(set.text)) set_default_read_only(ctx.principal, *mode, false, done);
    return done;
  }
  // A role change that is answered as done but not made would leave the statements after it
  // with rights the client meant to give up or take on: it is refused instead.
  if (set.name.size() == 1 && !set.name[0].quoted &&
      (lower(set.name[0].value) == "role" || lower(set.name[0].value) == "session_authorization") &&
      !asks_own_role(set))
    return std::unexpected(SqlError::make(
        sqlstate::feature_not_supported,
        std::string(lower(set.name[0].value) == "role" ? "SET ROLE" : "SET SESSION AUTHORIZATION") +
            " is not supported: a session keeps the rights of the key or token it signed in with"));
  // Text goes out as UTF8 whatever encoding the session asks for: a client told its SET worked
  // would read every non-ASCII character of an answer in the wrong encoding.
  if (auto encoding = asked_client_encoding(set); encoding && !names_utf8(*encoding))
    return std::unexpected(SqlError::make(
        sqlstate::feature_not_supported,
        "client_encoding \"" + *encoding + "\" is not supported: text is always sent and read as UTF8"));
  // Times are shown in UTC whatever zone the session asks for: a client that asked for another
  // is told, rather than left to read UTC times as its own.
  if (auto zone = asked_time_zone(set); zone && !names_utc(*zone))
    done.warnings.push_back("TimeZone is not applied: times are still shown in UTC, not in \"" + *zone + "\"");
  if (set.form == sql::SetVariable::Form::Reset || set.form == sql::SetVariable::Form::Default) {
    std::string name;
    for (std::size_t i = 0; i < set.name.size(); ++i) name += (i ? "." : "") + lower(set.name[i].value);
    if (name == "hnsw.ef_search" || name == "application_name")
      write_setting(ctx.principal, name, std::nullopt, set.local, done);
    return done;
  }
  if (set.form != sql::SetVariable::Form::Assign || set.name.empty()) return done;
  std::string name;
  for (std::size_t i = 0; i < set.name.size(); ++i) {
    if (i) name += '.';
    name += set.name[i].quoted ? "\"" + set.name[i].value + "\"" : set.name[i].value;
  }
  name = lower(std::move(name));
  if (name.starts_with("tarvik."))
    return std::unexpected(
        SqlError::make(sqlstate::insufficient_privilege, "tarvik.* settings come from the verified key or token and cannot be set"));
  if (name == "search_path") {
    // Names without a schema resolve in public whatever the path says, where PostgreSQL would
    // send them to the path's first schema: the client is told rather than left to find out.
    if (auto first = first_searched_schema(set.values); first && *first != "public")
      done.warnings.push_back("search_path is not applied: names without a schema still resolve in public, not in \"" +
                              *first + "\"");
    return done;
  }
  if (name == "application_name") {
    if (set.values.size() != 1)
      return std::unexpected(
          SqlError::make(sqlstate::invalid_parameter_value, "SET application_name takes only one argument"));
    std::string text;
    if (const auto* c = set.values[0].as<sql::ColumnRef>(); c && !c->star && c->parts.size() == 1) {
      text = c->parts[0].quoted ? c->parts[0].value : lower(c->parts[0].value);
    } else {
      auto value = TARVIK_TRY(eval_const_expr(ctx, set.values[0]));
      if (value.is_null())
        return std::unexpected(
            SqlError::make(sqlstate::invalid_parameter_value, "parameter \"application_name\" cannot be NULL"));
      text = value.to_text();
    }
    write_setting(ctx.principal, name, text, set.local, done);
    return done;
  }
  if (name != "hnsw.ef_search") return done;
  if (set.values.size() != 1)
    return std::unexpected(SqlError::make(sqlstate::syntax_error, "SET hnsw.ef_search takes one value"));
  auto value = TARVIK_TRY(eval_const_expr(ctx, set.values[0]));
  auto n = TARVIK_TRY(value.cast(DataType::Int));
  if (n.is_null() || n.as_int() < 1 || n.as_int() > 1000)
    return std::unexpected(SqlError::make(sqlstate::invalid_parameter_value, "hnsw.ef_search must be between 1 and 1000"));
  write_setting(ctx.principal, "hnsw.ef_search", std::to_string(n.as_int()), set.local, done);
  return done;
}

SqlResult<StatementResult> execute_show(ExecContext& ctx, const sql::Show& show) {
  std::vector<std::string> parts;
  for (const auto& p : show.name) parts.push_back(p.quoted ? p.value : lower(p.value));
  std::string dotted, spaced;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    dotted += (i ? "." : "") + parts[i];
    spaced += (i ? " " : "") + parts[i];
  }
  const bool own = dotted.starts_with("tarvik.") || dotted.starts_with("hnsw.");
  const std::string name = own ? dotted : spaced;
  // SHOW's own spellings of two settings.
  const std::string key = name == "time zone"                     ? "timezone"
                          : name == "transaction isolation level" ? "transaction_isolation"
                                                                  : name;
  std::optional<std::string> value;
  if (auto v = setting_value(ctx.principal, ctx.transaction_read_only, key)) value = v->to_text();
  else if (name.starts_with("tarvik.")) value = std::string();
  // Other servers' SHOW statements read as settings here; they are refused as statements.
  constexpr std::string_view kOtherDialectShows[] = {"tables", "databases", "schemas", "columns", "indexes",
                                                      "status", "variables", "processlist", "grants", "warnings",
                                                      "errors", "engines", "triggers", "views", "functions",
                                                      "users", "roles", "keys", "fields", "index"};
  if (!value && parts.size() == 1 && !show.name[0].quoted &&
      std::find(std::begin(kOtherDialectShows), std::end(kOtherDialectShows), name) != std::end(kOtherDialectShows)) {
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "SHOW " + upper + " is not supported yet"));
  }
  if (!value)
    return std::unexpected(SqlError::make(sqlstate::undefined_object, "unrecognized configuration parameter \"" + name + "\""));
  return StatementResult::single_text_column("SHOW", name, {*value});
}

}  // namespace tarvik::core
