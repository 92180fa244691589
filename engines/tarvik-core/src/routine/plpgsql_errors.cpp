// Exception blocks, RAISE and GET DIAGNOSTICS. A block with handlers runs under a savepoint,
// so that a handled error undoes exactly what the block wrote; the handler sees SQLSTATE and
// SQLERRM, and the variables keep the values they had when the error occurred.

#include "routine/plpgsql_state.hpp"
#include "tarvik-storage/storage_tx.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core::plpgsql {

namespace {

// A condition name with the code it stands for. A whole class matches by its prefix in
// condition_matches, while run_raise refuses it, because a raised error needs a full code.
struct Condition {
  std::string_view name;
  std::string_view code;  // two characters: a whole class
};

constexpr Condition kConditions[] = {
    {"syntax_error", sqlstate::syntax_error},
    {"no_data_found", sqlstate::no_data_found},
    {"too_many_rows", sqlstate::too_many_rows},
    {"assert_failure", sqlstate::assert_failure},
    {"data_exception", "22"},
    {"check_violation", sqlstate::check_violation},
    {"raise_exception", sqlstate::raise_exception},
    {"undefined_table", sqlstate::undefined_table},
    {"unique_violation", sqlstate::unique_violation},
    {"division_by_zero", sqlstate::division_by_zero},
    {"undefined_column", sqlstate::undefined_column},
    {"not_null_violation", sqlstate::not_null_violation},
    {"undefined_function", sqlstate::undefined_function},
    {"lock_not_available", sqlstate::lock_not_available},
    {"foreign_key_violation", sqlstate::foreign_key_violation},
    {"feature_not_supported", sqlstate::feature_not_supported},
    {"insufficient_privilege", sqlstate::insufficient_privilege},
    {"invalid_parameter_value", sqlstate::invalid_parameter_value},
    {"numeric_value_out_of_range", sqlstate::numeric_value_out_of_range},
    {"invalid_text_representation", sqlstate::invalid_text_representation},
    {"integrity_constraint_violation", "23"},
};

// A SQLSTATE written in routine text becomes the error's own code only when it has the form
// of one: five characters of 0-9 and A-Z. The code is held by the error itself, so routines
// raising ever new codes cost nothing once their errors are gone.
SqlResult<std::string> checked_sqlstate(std::string_view code) {
  bool ok = code.size() == 5 && std::all_of(code.begin(), code.end(), [](char c) {
              return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
            });
  if (!ok) return std::unexpected(SqlError::make(sqlstate::invalid_name, "invalid SQLSTATE code \"" + std::string(code) + "\""));
  return std::string(code);
}

AuditNote raise_note(const std::string& level, const std::string& message) {
  JsonObject detail;
  detail.set("level", JsonValue(level));
  detail.set("message", JsonValue(message));
  AuditNote n;
  n.action = "raise";
  n.detail = JsonValue(std::move(detail));
  return n;
}

}  // namespace

// Names are compared exactly, so only the lowercase spelling in the table is found.
std::optional<std::string_view> condition_sqlstate(std::string_view name) {
  for (const auto& c : kConditions)
    if (c.name == name) return c.code;
  return std::nullopt;
}

// A condition is "others", a code behind "sqlstate:", or a name from the table. A name the table
// lacks matches nothing and reports no error here.
bool condition_matches(std::string_view condition, std::string_view code) {
  // A failed assertion and a cancel pass through OTHERS, so a catch-all handler does not swallow
  // them; a "sqlstate:" condition with the same code still matches.
  if (condition == "others") return code.size() != 5 || (code != sqlstate::assert_failure && code != sqlstate::query_canceled);
  // The prefix is nine characters long, so "sqlstate:22012" leaves "22012" to compare.
  if (condition.starts_with("sqlstate:")) return code == condition.substr(9);
  auto known = condition_sqlstate(condition);
  if (!known) return false;
  if (known->size() == 2) return code.size() >= 2 && code.substr(0, 2) == *known;
  return code == *known;
}

// Runs the body and, on an error, picks a handler, undoes the body's work and runs the handler in
// a scope of its own. The handlers are searched once, so an error raised inside a handler goes
// straight to the caller.
SqlResult<PlFlow> run_protected_block(PlState& s, const PlBlock& block) {
  std::optional<std::size_t> savepoint;
  // A savepoint that cannot be taken does not stop the block: it runs without one, and the later
  // steps test for that.
  if (auto sp = s.context.tx.savepoint()) savepoint = *sp;
  // These sizes are marks: cutting the lists back to them drops what the body appended.
  const std::size_t audit = s.context.audit_notes.size(), changes = s.context.changes.size(),
                    after = s.context.pending_after.size(), depth = s.scopes.size();
  auto outcome = execute_block(s, block.stmts, block.label);
  if (outcome) {
    // EXIT, CONTINUE and RETURN are successful outcomes too, so the savepoint is released on those
    // paths as well.
    if (savepoint) TARVIK_TRY(s.context.tx.release_savepoint(*savepoint));
    return outcome;
  }
  SqlError error = std::move(outcome.error());
  // Without a savepoint, a read-only error leaves before the handlers are searched, so not even
  // OTHERS catches it.
  if (!savepoint && error.code == sqlstate::read_only_sql_transaction) return std::unexpected(error);
  const PlHandler* handler = nullptr;
  // Handlers are tried in written order and the first match wins.
  for (const auto& h : block.handlers) {
    for (const auto& c : h.conditions)
      if (condition_matches(c, error.code)) {
        handler = &h;
        break;
      }
    if (handler) break;
  }
  if (!handler) return std::unexpected(error);
  if (savepoint) {
    TARVIK_TRY(s.context.tx.rollback_to_savepoint(*savepoint));
    TARVIK_TRY(s.context.tx.release_savepoint(*savepoint));
  }
  s.context.audit_notes.resize(audit);
  s.context.changes.resize(changes);
  s.context.pending_after.resize(after);
  s.context.routines.clear();
  // The block's own variables lie below this depth and stay, which lets the handler read them. The
  // new scope above them makes sqlstate and sqlerrm hide variables of the same name.
  s.pop_scopes(depth);
  s.push_scope();
  s.declare("sqlstate", PlVar::scalar(std::nullopt, Value::text(error.code)));
  s.declare("sqlerrm", PlVar::scalar(std::nullopt, Value::text(error.message)));
  // The innermost handled error is at the back, where a bare RAISE and GET DIAGNOSTICS look. It is
  // popped whether the handler succeeded or failed, since the result is held first.
  s.handled_errors.emplace_back(error.code, error.message);
  auto result = execute_block(s, handler->stmts, block.label);
  s.handled_errors.pop_back();
  s.pop_scopes(depth);
  return result;
}

// The text comes from the format, then from the condition if it is still empty, and a MESSAGE
// option replaces either. The code starts as raise_exception and is replaced by the condition,
// then by ERRCODE.
SqlResult<PlFlow> run_raise(PlState& s, const PlRaise& r) {
  if (!r.message && !r.condition && r.options.empty()) {
    if (s.handled_errors.empty())
      return std::unexpected(
          SqlError::make(sqlstate::syntax_error, "RAISE without parameters cannot be used outside an exception handler"));
    return std::unexpected(SqlError::make(s.handled_errors.back().first, s.handled_errors.back().second));
  }
  std::string text;
  if (r.message) {
    std::vector<Value> values;
    for (const auto& p : r.params) values.push_back(TARVIK_TRY(s.eval(p)));
    std::size_t next = 0;
    const std::string& m = *r.message;
    // With the single parameter 5, the format "%% of %" gives "% of 5": the doubled sign is one
    // literal sign and uses no parameter, and the last one takes the value.
    for (std::size_t i = 0; i < m.size(); ++i) {
      if (m[i] != '%') {
        text += m[i];
      } else if (i + 1 < m.size() && m[i + 1] == '%') {
        text += '%';
        ++i;
      } else {
        if (next >= values.size()) return std::unexpected(SqlError::make(sqlstate::syntax_error, "too few parameters specified for RAISE"));
        const Value& v = values[next++];
        text += v.is_null() ? "<NULL>" : v.to_text();
      }
    }
  }
  std::string code = sqlstate::raise_exception;
  if (r.condition) {
    if (r.condition->starts_with("sqlstate:")) {
      code = TARVIK_TRY(checked_sqlstate(std::string_view(*r.condition).substr(9)));
    } else {
      auto known = condition_sqlstate(*r.condition);
      // A class such as data_exception has only two characters and cannot be an error's code.
      if (!known || known->size() != 5)
        return std::unexpected(SqlError::make(sqlstate::undefined_object, "unrecognized exception condition \"" + *r.condition + "\""));
      code = *known;
    }
    if (text.empty()) text = r.condition->starts_with("sqlstate:") ? r.condition->substr(9) : *r.condition;
  }
  // Options are evaluated in written order. Those such as detail and hint are accepted and
  // evaluated, but their values are not kept.
  for (const auto& [name, expr] : r.options) {
    std::string value = TARVIK_TRY(s.eval(expr)).to_text();
    if (name == "message") {
      text = std::move(value);
    } else if (name == "errcode") {
      if (value.size() == 5) {
        code = TARVIK_TRY(checked_sqlstate(value));
      } else if (auto known = condition_sqlstate(value); known && known->size() == 5) {
        code = *known;
      }
    } else if (name != "detail" && name != "hint" && name != "column" && name != "constraint" &&
               name != "datatype" && name != "table" && name != "schema") {
      return std::unexpected(SqlError::make(sqlstate::syntax_error, "unrecognized RAISE statement option \"" + name + "\""));
    }
  }
  // Only the level "exception" stops the routine. Any other level leaves an audit note, without
  // the code, and execution goes on.
  if (r.level == "exception") return std::unexpected(SqlError::make(code, std::move(text)));
  s.context.audit_notes.push_back(raise_note(r.level, text));
  return PlFlow{};
}

SqlResult<PlFlow> run_get_diagnostics(PlState& s, const PlStmt& st) {
  // Items are assigned one by one, so targets set before a failing item keep their new values.
  for (const auto& [target, item] : st.items) {
    Value v;
    if (item == "row_count") {
      v = Value::integer(s.last_row_count);
    } else if (item == "message_text") {
      if (!s.handled_errors.empty()) v = Value::text(s.handled_errors.back().second);
    } else if (item == "returned_sqlstate") {
      if (!s.handled_errors.empty()) v = Value::text(s.handled_errors.back().first);
    } else if (item == "pg_exception_detail" || item == "pg_exception_hint" || item == "pg_exception_context" ||
               item == "pg_context") {
      // Handled errors are kept as code and message alone, so these items give empty text.
      v = Value::text("");
    } else {
      return std::unexpected(SqlError::make(sqlstate::syntax_error, "unknown diagnostics item " + item));
    }
    TARVIK_TRY(s.assign(target, std::move(v)));
  }
  return PlFlow{};
}

}  // namespace tarvik::core::plpgsql
