/*
 * Turns the description of a source table into local DDL text, without running it. local_table_ddl
 * gives the CREATE TABLE and its index statements; foreign_key_ddl gives ALTER TABLE statements
 * that need the referenced tables to be there first. Names are quoted, but types and defaults
 * enter the text as they are, so they must match a narrow shape beforehand. A type that does not
 * is replaced by the target's local type and a default is left out, each with a warning.
 */
#include "sql/local_schema.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include "tarvik-migrate/sql_source.hpp"
#include "tarvik-sql/printer.hpp"
#include "tarvik-values/value.hpp"

namespace tarvik::inline migrate {
namespace {

bool is_alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word(char c) { return is_alpha(c) || is_digit(c) || c == '_'; }

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

// Accepts a whole decimal literal with optional sign, fraction and exponent: "-1.5e3" and "5."
// pass, while ".5" and "1e" do not, since digits must come before the point and after the exponent
// mark.
bool safe_number(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
  const std::size_t digits = i;
  while (i < t.size() && is_digit(t[i])) ++i;
  if (i == digits) return false;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    const std::size_t exp = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    if (i == exp) return false;
  }
  return i == t.size();
}

// 'text' with '' for a quote inside, then optionally ::type.
bool safe_quoted(std::string_view t) {
  if (t.empty() || t.front() != '\'') return false;
  std::size_t i = 1;
  // A doubled quote is stepped over as a pair, so 'it''s' ends at its last quote. Running out of
  // text first means the literal was never closed.
  for (;; ++i) {
    if (i >= t.size()) return false;
    if (t[i] != '\'') continue;
    if (i + 1 < t.size() && t[i + 1] == '\'') {
      ++i;
      continue;
    }
    break;
  }
  // Only a cast may follow the closing quote: 'a'::text passes, while an expression such as 'a' ||
  // 'b' is refused.
  const std::string_view rest = t.substr(i + 1);
  if (rest.empty()) return true;
  return rest.starts_with("::") && safe_type_text(rest.substr(2));
}

// An action that is not in the list gives none, so its clause is omitted and the database's
// default applies.
std::optional<std::string> fk_action(const std::optional<std::string>& action) {
  if (!action) return std::nullopt;
  const std::string a = upper(trimmed(*action));
  for (const char* known : {"NO ACTION", "RESTRICT", "CASCADE", "SET NULL", "SET DEFAULT"})
    if (a == known) return a;
  return std::nullopt;
}

// A serial, identity or auto-increment column draws from a sequence of its own here, of its
// declared width.
std::string serial_type_of(const std::string& declared) {
  // The whole text is compared, so a declaration with a width, such as int(11), takes BIGSERIAL.
  const std::string u = upper(trimmed(declared));
  if (u == "SMALLINT" || u == "INT2" || u == "TINYINT") return "SMALLSERIAL";
  if (u == "INTEGER" || u == "INT" || u == "INT4" || u == "MEDIUMINT") return "SERIAL";
  return "BIGSERIAL";
}

// Order counts: an index on (b, a) is not the same as a key on (a, b) and is still made.
bool same_columns(const std::vector<std::string>& a, const std::vector<std::string>& b) { return a == b; }

// Whether a plain literal default reads as a value of the column's type here. A table refuses
// a default that could never be stored in its column, and sources keep some that cannot (a
// zero date, a text that is no date): those are left out, so the table itself is still made.
bool literal_default_fits(const std::string& text, Target target) {
  // A bare number is no date, timestamp, boolean or JSON default here, so 0 on a date column is
  // left out.
  if (safe_number(text)) return target == Target::Int || target == Target::Float || target == Target::Numeric || target == Target::Text;
  // Keywords, function calls and literals with a cast are not judged here and count as fitting.
  if (text.empty() || text.front() != '\'' || text.back() != '\'' || text.size() < 2) return true;
  std::string inner;
  // Takes off the outer quotes and halves the doubled ones, as the cast must see the stored value:
  // 'it''s' becomes it's. The `i + 2` bound keeps the closing quote from being taken for the
  // second of a pair.
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    inner += text[i];
    if (text[i] == '\'' && i + 2 < text.size() && text[i + 1] == '\'') ++i;
  }
  return Value::text(std::move(inner)).cast(data_type_of(target)).has_value();
}

}  // namespace

std::string quote_ident(std::string_view name) { return sql::quote_ident_always(name); }

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += quote_ident(n);
  }
  return out;
}

std::string_view local_type_of(Target t) {
  switch (t) {
    case Target::Int: return "BIGINT";
    case Target::Float: return "DOUBLE PRECISION";
    case Target::Numeric: return "NUMERIC";
    case Target::Bool: return "BOOLEAN";
    case Target::Text: return "TEXT";
    case Target::Date: return "DATE";
    case Target::Timestamp: return "TIMESTAMPTZ";
    case Target::Json: return "JSONB";
  }
  return "TEXT";
}

// Accepts words, then an optional list of digits in parentheses, then an optional []: "character
// varying(20)[]" and "numeric(10,2)" pass. Words after the parentheses do not, so "timestamp(3)
// with time zone" gets the fallback type. Only the shape is checked, not whether the database
// knows the type.
bool safe_type_text(std::string_view t) {
  if (t.empty() || t.size() > 64 || !is_alpha(t.front())) return false;
  std::size_t i = 0;
  while (i < t.size() && (is_word(t[i]) || t[i] == ' ')) ++i;
  // The first character is a letter, so `i` is at least 1 here. A space before the parenthesis is
  // refused too, as in "numeric (10,2)".
  if (t[i - 1] == ' ') return false;
  if (i < t.size() && t[i] == '(') {
    ++i;
    const std::size_t start = i;
    while (i < t.size() && (is_digit(t[i]) || t[i] == ',' || t[i] == ' ')) ++i;
    if (i == start || i >= t.size() || t[i] != ')') return false;
    ++i;
  }
  if (i < t.size() && t.substr(i) == "[]") i += 2;
  return i == t.size();
}

// Expressions are accepted only from the fixed list, compared whole and without regard to case:
// now() passes, nextval('s') does not.
bool safe_default_text(std::string_view text) {
  const std::string t = trimmed(text);
  if (t.empty()) return false;
  if (safe_number(t) || safe_quoted(t)) return true;
  static constexpr std::array<std::string_view, 10> words = {
      "TRUE",         "FALSE",       "NULL",           "NOW()",          "CURRENT_TIMESTAMP",
      "CURRENT_DATE", "LOCALTIMESTAMP", "GEN_RANDOM_UUID()", "CURRENT_TIMESTAMP()", "CLOCK_TIMESTAMP()"};
  const std::string u = upper(t);
  return std::ranges::find(words, u) != words.end();
}

LocalTableDdl local_table_ddl(const SourceTable& table, const std::string& local) {
  LocalTableDdl out;
  std::string sql = "CREATE TABLE IF NOT EXISTS " + quote_ident(local) + " (";
  bool first = true;
  for (const auto& c : table.columns) {
    if (!first) sql += ", ";
    first = false;
    const std::string object = table.name + "." + c.name;
    std::string type = c.declared;
    // Only integer columns can take a serial type; a serial column of another target keeps its
    // declared type.
    if (c.serial && c.target == Target::Int) type = serial_type_of(c.declared);
    if (!safe_type_text(type)) {
      type = std::string(local_type_of(c.target));
      out.issues.push_back({Level::Warning, object,
                            "the column type \"" + c.declared + "\" cannot be declared here; the column is " + type});
    }
    sql += quote_ident(c.name) + " " + type;
    if (!c.nullable) sql += " NOT NULL";
    // A serial column's source default is passed over without an issue, because the serial type
    // brings its own.
    if (c.default_ && !c.serial) {
      if (safe_default_text(*c.default_) && literal_default_fits(trimmed(*c.default_), c.target))
        sql += " DEFAULT " + trimmed(*c.default_);
      else
        out.issues.push_back({Level::Warning, object, "the default " + *c.default_ + " is not copied"});
    }
  }
  if (!table.primaryKey.empty()) sql += ", PRIMARY KEY (" + quoted_list(table.primaryKey) + ")";
  sql += ")";
  out.create = std::move(sql);

  auto add_index = [&](const Named& n, bool unique) {
    // The primary key already has an index of its own, so one on the same columns would only
    // double it.
    if (n.columns.empty() || same_columns(n.columns, table.primaryKey)) return;
    // The table name in front keeps apart indexes of the same name from different tables.
    // foreign_key_ddl builds the same form to find clashes, so the two must change together.
    out.indexes.push_back(std::string(unique ? "CREATE UNIQUE INDEX IF NOT EXISTS " : "CREATE INDEX IF NOT EXISTS ") +
                          quote_ident(local + "_" + n.name) + " ON " + quote_ident(local) + " (" +
                          quoted_list(n.columns) + ")");
  };
  for (const auto& u : table.uniques) add_index(u, true);
  for (const auto& i : table.indexes)
    // An index a unique key already stands for is not made twice.
    if (std::ranges::none_of(table.uniques, [&](const Named& u) { return u.columns == i.columns; }))
      add_index(i, false);
  if (!table.checks.empty()) {
    std::string names;
    for (const auto& c : table.checks) names += (names.empty() ? "" : ", ") + c.first;
    out.issues.push_back({Level::Info, table.name, "check constraints are not copied: " + names});
  }
  return out;
}

ForeignKeyDdl foreign_key_ddl(const SourceTable& table, const std::string& local, const TargetNames& names) {
  ForeignKeyDdl out;
  // Index and constraint names share one namespace here, and MySQL names the index it makes
  // for a foreign key after the key: such a key takes a name of its own beside its index.
  std::set<std::string> taken;
  for (const auto* named : {&table.uniques, &table.indexes})
    for (const auto& n : *named) taken.insert(local + "_" + n.name);
  for (const auto& fk : table.foreignKeys) {
    // A reference to a table that is not copied could not be declared, so the key is dropped with
    // a warning and the rest go on.
    if (!names.copies(fk.table)) {
      out.issues.push_back({Level::Warning, table.name,
                            "the foreign key " + fk.name + " refers to " + fk.table +
                                ", which this migration does not copy; it is left out"});
      continue;
    }
    if (fk.columns.empty() || fk.columns.size() != fk.refColumns.size()) {
      out.issues.push_back({Level::Warning, table.name, "the foreign key " + fk.name + " has no matching columns"});
      continue;
    }
    std::string name = local + "_" + fk.name;
    // If "orders_user" is taken, the key becomes "orders_user_fkey", then "orders_user_fkey2".
    // Recording each chosen name below keeps later keys of this table from taking it as well.
    for (int n = 1; taken.contains(name); ++n) name = local + "_" + fk.name + "_fkey" + (n > 1 ? std::to_string(n) : "");
    taken.insert(name);
    // The referenced table is given by its source name and must be put through `names` to become
    // the local one.
    std::string sql = "ALTER TABLE " + quote_ident(local) + " ADD CONSTRAINT " + quote_ident(name) +
                      " FOREIGN KEY (" + quoted_list(fk.columns) + ") REFERENCES " + quote_ident(names(fk.table)) +
                      " (" + quoted_list(fk.refColumns) + ")";
    if (auto a = fk_action(fk.onDelete)) sql += " ON DELETE " + *a;
    if (auto a = fk_action(fk.onUpdate)) sql += " ON UPDATE " + *a;
    out.statements.push_back(std::move(sql));
  }
  return out;
}

}  // namespace tarvik::migrate
