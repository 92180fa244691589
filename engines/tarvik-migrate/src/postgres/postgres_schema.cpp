// Inspection of a PostgreSQL source from its catalogs.

#include <algorithm>
#include <cstdlib>

#include "postgres/postgres_source.hpp"

namespace tarvik::inline migrate::pg {
namespace {

// Lists the tables to copy: ordinary ones and partitioned roots, without partitions, system
// schemas or tables an extension owns. read_schema reads the columns by position, 0 to 8, so a new
// one belongs at the end. A partitioned root stores no rows, so its estimate sums its leaf
// partitions. reltuples is -1 for a table never analyzed, which greatest turns into 0. The
// backslash in 'pg\_%' makes the underscore literal, so a user schema named pgdata is still
// listed.
constexpr const char* kTables = R"(
SELECT c.oid, n.nspname, c.relname, c.relkind, c.relreplident, has_table_privilege(c.oid, 'SELECT'),
       CASE WHEN c.relkind = 'p'
            THEN (SELECT coalesce(sum(greatest(p.reltuples, 0)), 0)::bigint
                    FROM pg_partition_tree(c.oid) t JOIN pg_class p ON p.oid = t.relid WHERE t.isleaf)
            ELSE greatest(c.reltuples, 0)::bigint END,
       c.relpersistence, row_security_active(c.oid)
  FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
 WHERE c.relkind IN ('r', 'p') AND NOT c.relispartition
   AND n.nspname <> 'information_schema' AND n.nspname NOT LIKE 'pg\_%'
   AND NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.classid = 'pg_class'::regclass AND d.objid = c.oid
                      AND d.deptype = 'e')
 ORDER BY n.nspname, c.relname)";

// Pairs a partition with its topmost root rather than its direct parent, so the lower levels of a
// nested partitioning also lead to the one table that is copied.
constexpr const char* kPartitions = R"(
SELECT n.nspname, c.relname, rn.nspname, r.relname
  FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
  JOIN pg_class r ON r.oid = pg_partition_root(c.oid) JOIN pg_namespace rn ON rn.oid = r.relnamespace
 WHERE c.relispartition)";

// Tables that inherit from another (partitions aside), by the parent's oid.
constexpr const char* kInheritors = R"(
SELECT i.inhparent, n.nspname, c.relname
  FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid JOIN pg_namespace n ON n.oid = c.relnamespace
 WHERE NOT c.relispartition
 ORDER BY i.inhparent, n.nspname, c.relname)";

// Lists one table's live columns in their declared order. Columns 11 to 15 of the result describe
// a domain's base type and are NULL for a column of another type. The column's default expression
// is at 6, which for a generated column holds the generating expression.
constexpr const char* kColumns = R"(
SELECT a.attname, format_type(a.atttypid, a.atttypmod), t.typname, t.typtype, t.typcategory, a.attnotnull,
       pg_get_expr(d.adbin, d.adrelid), a.attidentity, a.attgenerated, a.atttypmod, t.oid,
       bt.typname, bt.typtype, bt.typcategory, t.typtypmod, bt.oid
  FROM pg_attribute a JOIN pg_type t ON t.oid = a.atttypid
  LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
  LEFT JOIN pg_type bt ON bt.oid = t.typbasetype AND t.typtype = 'd'
 WHERE a.attrelid = $1 AND a.attnum > 0 AND NOT a.attisdropped
 ORDER BY a.attnum)";

// Gives one row per key column of an index, in key order. An expression has attribute number 0 in
// indkey, so the left join leaves its attname NULL. The indnkeyatts test drops INCLUDE columns,
// which are not part of the key, and indisvalid drops indexes whose build did not finish.
// read_schema groups the rows by name and needs this order.
constexpr const char* kIndexes = R"(
SELECT ic.relname, i.indisprimary, i.indisunique, (i.indexprs IS NOT NULL OR i.indpred IS NOT NULL), am.amname,
       a.attname
  FROM pg_index i JOIN pg_class ic ON ic.oid = i.indexrelid JOIN pg_am am ON am.oid = ic.relam
 CROSS JOIN LATERAL unnest(i.indkey::int2[]) WITH ORDINALITY AS k(n, o)
  LEFT JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.n AND k.n > 0
 WHERE i.indrelid = $1 AND i.indisvalid AND k.o <= i.indnkeyatts
 ORDER BY i.indisprimary DESC, ic.relname, k.o)";

// Unnests the two key arrays in step, so that a row holds a local column and the column it refers
// to. A key (a, b) onto (x, y) gives the rows a, x and b, y, kept together and in order by the
// sort.
constexpr const char* kForeignKeys = R"(
SELECT con.conname, con.confupdtype, con.confdeltype, rn.nspname, rc.relname, la.attname, ra.attname,
       con.condeferrable
  FROM pg_constraint con JOIN pg_class rc ON rc.oid = con.confrelid
  JOIN pg_namespace rn ON rn.oid = rc.relnamespace
 CROSS JOIN LATERAL unnest(con.conkey, con.confkey) WITH ORDINALITY AS k(l, r, o)
  JOIN pg_attribute la ON la.attrelid = con.conrelid AND la.attnum = k.l
  JOIN pg_attribute ra ON ra.attrelid = con.confrelid AND ra.attnum = k.r
 WHERE con.conrelid = $1 AND con.contype = 'f'
 ORDER BY con.conname, k.o)";

// Fetches check ('c') and exclusion ('x') constraints with their definitions. Only the checks are
// carried over; the others are fetched so that they can be reported.
constexpr const char* kConstraints = R"(
SELECT conname, contype, pg_get_constraintdef(oid) FROM pg_constraint
 WHERE conrelid = $1 AND contype IN ('c', 'x') ORDER BY conname)";

// Sorted by enumsortorder, since a label added later with BEFORE or AFTER has its place in the
// order and not at the end.
constexpr const char* kEnumLabels = "SELECT enumlabel FROM pg_enum WHERE enumtypid = $1 ORDER BY enumsortorder";

// Counts in one row what the copy leaves behind: views, materialized views and triggers together,
// then routines, then large objects. Views and routines that an extension owns are not counted.
constexpr const char* kNotCopied = R"(
SELECT (SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
         WHERE c.relkind IN ('v', 'm') AND n.nspname <> 'information_schema' AND n.nspname NOT LIKE 'pg\_%'
           AND NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.classid = 'pg_class'::regclass AND d.objid = c.oid
                              AND d.deptype = 'e'))
     + (SELECT count(*) FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid
          JOIN pg_namespace n ON n.oid = c.relnamespace
         WHERE NOT t.tgisinternal AND n.nspname <> 'information_schema' AND n.nspname NOT LIKE 'pg\_%'),
       (SELECT count(*) FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace
         WHERE n.nspname <> 'information_schema' AND n.nspname NOT LIKE 'pg\_%'
           AND NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.classid = 'pg_proc'::regclass AND d.objid = p.oid
                              AND d.deptype = 'e')),
       (SELECT count(*) FROM pg_largeobject_metadata))";

// Reads the three things logical decoding depends on: the WAL level, the role's right to replicate
// (a superuser has it too) and the limit on slots. The user name goes into the advice.
constexpr const char* kCapture = R"(
SELECT current_setting('wal_level'), r.rolreplication OR r.rolsuper, current_setting('max_replication_slots'),
       current_user
  FROM pg_roles r WHERE r.rolname = current_user)";

constexpr std::string_view kNumericNotHeld =
    "values that the local NUMERIC cannot hold (NaN, Infinity, more than 38 digits or 18 places) are copied as NULL, "
    "each named with its count in the job's issues and counted by verification";
constexpr std::string_view kJsonNumbersNotHeld =
    "numbers that a 64-bit float cannot hold exactly (more than 17 digits, integers past 64 bits) are copied "
    "rounded to the nearest, each such value named with its count in the job's issues and counted by verification";

// How one source column arrives here. `target` decides how its cells are converted when rows are
// read, `declared` is the type of the local column, and `issue` is set when the user should know
// of a difference.
struct Mapping {
  Target target = Target::Text;
  std::string declared = "TEXT";
  std::optional<Issue> issue;
};

// Changes ASCII letters only, whatever the locale. Its result serves for comparing keywords and is
// never stored, so a literal keeps its case.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The local kind and type of a column of the PostgreSQL type `typname`.
Mapping map_type(const std::string& object, const std::string& typname, char typtype, char category,
                 const std::string& formatted, int typmod) {
  // The fallback for a type without a local counterpart: the values survive as text, and an issue
  // on the column says so. The level tells a harmless change of type (Info) from one that the user
  // should look at (Warning).
  const auto kept_as_text = [&](Level level, std::string message) {
    return Mapping{Target::Text, "TEXT", Issue{level, object, std::move(message)}};
  };
  // Tested before the type names, because an array type's own name, such as _int4, matches none of
  // them and the category is what tells it apart.
  if (category == 'A') return kept_as_text(Level::Warning, "array " + formatted + " is kept as its text form ({...})");
  if (typtype == 'e') return kept_as_text(Level::Info, "enum " + formatted + " is kept as text; its labels are listed");
  if (typname == "int2") return {Target::Int, "SMALLINT", {}};
  if (typname == "int4") return {Target::Int, "INTEGER", {}};
  // An oid is an unsigned 32-bit number, up to 4294967295, which a signed INTEGER could not hold.
  if (typname == "int8" || typname == "oid") return {Target::Int, "BIGINT", {}};
  // A numeric's modifier is (precision << 16 | scale) + 4, and -1 when none was declared. For
  // numeric(10,2) it is 655366: less 4, the high half gives 10 and the low half 2, which fits
  // without an issue. A plain numeric gives a precision of -1 and gets the warning, since its
  // values have no declared bound.
  if (typname == "numeric") {
    // The local NUMERIC keeps 38 digits, 18 of them after the point, and no NaN or Infinity.
    const int precision = typmod < 4 ? -1 : ((typmod - 4) >> 16) & 0xffff, scale = typmod < 4 ? -1 : (typmod - 4) & 0xffff;
    if (precision < 0 || precision > 38 || scale > 18)
      return {Target::Numeric, "NUMERIC",
              Issue{Level::Warning, object, std::string(kNumericNotHeld)}};
    return {Target::Numeric, "NUMERIC", {}};
  }
  // Needs no issue, because select_list reads the column as numeric and the text that arrives is
  // free of currency signs and locale.
  if (typname == "money") return {Target::Numeric, "NUMERIC", {}};
  if (typname == "float4") return {Target::Float, "REAL", {}};
  if (typname == "float8") return {Target::Float, "DOUBLE PRECISION", {}};
  if (typname == "bool") return {Target::Bool, "BOOLEAN", {}};
  // The modifier is the length plus 4, so varchar(50) arrives as 54. Without a declared length it
  // is -1 and the column becomes plain TEXT.
  if (typname == "varchar") {
    if (typmod > 4) return {Target::Text, "VARCHAR(" + std::to_string(typmod - 4) + ")", {}};
    return {Target::Text, "TEXT", {}};
  }
  if (typname == "text" || typname == "name") return {Target::Text, "TEXT", {}};
  if (typname == "bpchar") return kept_as_text(Level::Info, formatted + " is kept as text with its blank padding");
  if (typname == "date") return {Target::Date, "DATE", {}};
  if (typname == "timestamp") return {Target::Timestamp, "TIMESTAMP", {}};
  if (typname == "timestamptz") return {Target::Timestamp, "TIMESTAMPTZ", {}};
  if (typname == "jsonb") return {Target::Json, "JSONB", Issue{Level::Info, object, std::string(kJsonNumbersNotHeld)}};
  if (typname == "json")
    return {Target::Json, "JSONB", Issue{Level::Info, object, "json is kept as jsonb: key order, blanks and repeated keys are not kept; " +
                                                                  std::string(kJsonNumbersNotHeld)}};
  if (typname == "bytea") return kept_as_text(Level::Warning, "bytea is kept as hex text (\\x…)");
  if (typname == "uuid" || typname == "inet" || typname == "cidr" || typname == "macaddr" || typname == "macaddr8" ||
      typname == "time" || typname == "timetz" || typname == "interval" || typname == "citext")
    return kept_as_text(Level::Info, formatted + " is kept as text");
  // Types not named above, those of extensions included, end here with a warning instead of
  // failing the inspection.
  return kept_as_text(Level::Warning, "type " + formatted + " is kept as its text form");
}

// Accepts a text only when strtod reads it to its last character: "1e5" passes, "12ab" stops at
// the a and fails. Blanks at the ends and hexadecimal are refused first, since strtod would skip
// leading blanks and read 0x10 as 16. The empty text is refused too, because there strtod stops at
// the start, which is also the end.
bool is_decimal_number(const std::string& s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
  for (char c : s)
    if (c == 'x' || c == 'X') return false;
  char* end = nullptr;
  std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size();
}

std::string trim(std::string s) {
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// A default as PostgreSQL prints it ('abc'::text, '-1'::integer, now()) as a local default
// expression: `carried` is false when it does not translate; a NULL default carries nothing.
struct LocalDefault {
  bool carried = true;
  // With `carried` true and no expression here the source's default was NULL, which needs neither
  // a local default nor an issue.
  std::optional<std::string> expr;
};

// Works by narrowing the text: casts go first, then outer parentheses, then known functions are
// matched, and what remains must be a literal that suits `target`. For '-1'::integer on an Int
// column the cast is cut, the quotes are removed and -1 comes back. An expression that fits none
// of these is returned as not carried, and read_schema reports it.
LocalDefault translate_default(const std::string& expr, Target target) {
  std::string v = trim(expr);
  // Drop the casts after a literal: the local column's type gives the value its kind.
  {
    // Follows whether the scan is inside a literal, so that '::' within the text is not taken for
    // a cast. A doubled quote flips it twice and leaves it as it was.
    bool quoted = false;
    for (std::size_t i = 0; i + 1 < v.size(); ++i) {
      if (v[i] == '\'') quoted = !quoted;
      if (!quoted && v[i] == ':' && v[i + 1] == ':') {
        // Only a chain of type names may follow: '-1'::integer, 'a'::character varying(3)[].
        const bool casts_only = std::ranges::all_of(v.substr(i), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ' ' || c == '(' || c == ')' ||
                 c == ',' || c == '.' || c == '[' || c == ']' || c == '"' || c == ':';
        });
        // When something other than type names follows, as in 'a'::text || 'b'::text, the text
        // stays whole. Cutting there would turn an expression into its first operand.
        if (casts_only) v = trim(v.substr(0, i));
        break;
      }
    }
  }
  while (v.size() >= 2 && v.front() == '(' && v.back() == ')') v = trim(v.substr(1, v.size() - 2));
  const std::string up = upper(v);
  // All three give the start time of the transaction, so one local spelling serves them.
  if (up == "CURRENT_TIMESTAMP" || up == "NOW()" || up == "TRANSACTION_TIMESTAMP()") return {true, "now()"};
  if (up == "CURRENT_DATE") return {true, "CURRENT_DATE"};
  // Functions the local engine evaluates alike, where the column keeps the value's kind: a
  // uuid column is text here, and an application that leaves the key to its default would
  // otherwise find every insert refused once it has moved.
  if (up == "GEN_RANDOM_UUID()" && target == Target::Text) return {true, "gen_random_uuid()"};
  if (up == "CLOCK_TIMESTAMP()" && target == Target::Timestamp) return {true, "clock_timestamp()"};
  // Also reached by NULL::character varying, whose cast has been cut by now.
  if (up == "NULL") return {true, std::nullopt};
  bool quoted = v.size() >= 2 && v.front() == '\'' && v.back() == '\'';
  std::string s = v;
  // Takes the value out of its quotes, turning each doubled quote into one: 'it''s' gives it's.
  // The loop stops before the closing quote, which also keeps the look at v[i + 1] within the
  // text.
  if (quoted) {
    s.clear();
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
      s += v[i];
      if (v[i] == '\'' && v[i + 1] == '\'') ++i;
    }
  }
  // Quotes a value again for the local expression, doubling the quotes inside it, so that it's
  // becomes 'it''s'.
  const auto literal = [](const std::string& t) {
    std::string out = "'";
    for (char c : t) {
      if (c == '\'') out += '\'';
      out += c;
    }
    return out + "'";
  };
  switch (target) {
    case Target::Int:
    case Target::Float:
    case Target::Numeric:
      // Numbers are returned without quotes, whether the source printed 0 or '0'::numeric.
      if (is_decimal_number(s)) return {true, s};
      break;
    case Target::Text:
    case Target::Date:
    case Target::Timestamp:
      // A bare number is quoted here, as the column holds text or a time: 0 becomes '0'. An
      // unquoted expression that is no number, such as a function call, is not carried.
      if (quoted || is_decimal_number(s)) return {true, literal(s)};
      break;
    case Target::Bool: {
      std::string low = s;
      for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (low == "true" || low == "false") return {true, low};
      break;
    }
    // No literal is translated for JSON, so a default such as '{}'::jsonb ends up reported as not
    // carried over.
    case Target::Json: break;
  }
  return {false, std::nullopt};
}

// The catalog's one-letter code as the clause to declare. NO ACTION ('a') is the default behaviour
// and needs no clause; SET DEFAULT ('d') gives none either, and read_schema reports it.
std::optional<std::string> action_of(char code) {
  switch (code) {
    case 'r': return "RESTRICT";
    case 'c': return "CASCADE";
    case 'n': return "SET NULL";
    default: return std::nullopt;
  }
}

bool flag(const PGresult* r, int row, int col) { return cell_text(r, row, col) == "t"; }

}  // namespace

// The one form in which a source table is named: orders for public.orders, sales.orders for
// another schema. Tables, foreign key targets, partition roots and the keys of facts_ all go
// through it, so they match by plain comparison. facts_of splits the name again at its first dot
// when it has no facts for it.
std::string source_table_name(std::string_view schema, std::string_view relation) {
  if (schema == "public") return std::string(relation);
  return std::string(schema) + "." + std::string(relation);
}

// What a read, count or delete names as its table. ONLY keeps out the rows of inheriting tables,
// which are copied as tables of their own and would otherwise arrive twice. A partitioned root
// must go without it, since its rows all lie in its partitions and ONLY would find none.
std::string own_rows_of(const TableFacts& f) {
  return (f.partitioned ? "" : "ONLY ") + quote_qualified(f.schema, f.relation);
}

// Builds the schema and the table facts in local variables, with several catalog queries per
// table. What cannot be carried over becomes an issue and the inspection goes on; a failed query
// ends it, with the exception of the count of objects not copied. The members are replaced at the
// very end, so a failure leaves the facts of an earlier inspection in place.
SourceResult<SourceSchema> PostgresSource::read_schema() {
  if (auto kept = keep_session(); !kept) return std::unexpected(kept.error());
  SourceSchema schema;
  schema.kind = "postgres";
  auto version = conn_.scalar("SELECT current_setting('server_version')");
  if (!version) return std::unexpected(version.error());
  schema.version = version->value_or("");

  auto parts = conn_.exec(kPartitions);
  if (!parts) return std::unexpected(parts.error());
  std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> part_of;
  for (int i = 0; i < PQntuples(parts->get()); ++i)
    part_of[{cell_text(parts->get(), i, 0), cell_text(parts->get(), i, 1)}] = {cell_text(parts->get(), i, 2),
                                                                              cell_text(parts->get(), i, 3)};

  auto inheritors = conn_.exec(kInheritors);
  if (!inheritors) return std::unexpected(inheritors.error());
  // Keyed by the parent's oid as text. A table with several parents is listed under each of them.
  std::map<std::string, std::string> inherited_by;
  for (int i = 0; i < PQntuples(inheritors->get()); ++i) {
    std::string& names = inherited_by[cell_text(inheritors->get(), i, 0)];
    names += (names.empty() ? "" : ", ") +
             source_table_name(cell_text(inheritors->get(), i, 1), cell_text(inheritors->get(), i, 2));
  }

  auto tables = conn_.exec(kTables);
  if (!tables) return std::unexpected(tables.error());
  std::map<std::string, TableFacts> facts;
  for (int t = 0; t < PQntuples(tables->get()); ++t) {
    const PGresult* tr = tables->get();
    const std::string oid = cell_text(tr, t, 0);
    TableFacts f;
    f.schema = cell_text(tr, t, 1);
    f.relation = cell_text(tr, t, 2);
    f.partitioned = cell_text(tr, t, 3) == "p";
    SourceTable table;
    table.name = source_table_name(f.schema, f.relation);
    // Skipped before its columns are read, so the table appears neither in the schema nor in the
    // facts, only as an error among the issues.
    if (!flag(tr, t, 5)) {
      schema.issues.push_back({Level::Error, table.name,
                               info_.user() + " may not read this table: grant it SELECT to copy it"});
      continue;
    }
    // Row-level security gives this user only the rows its policies let through: a copy of
    // them would pass verification, which reads through the same policies, as the whole table.
    if (flag(tr, t, 8)) {
      schema.issues.push_back({Level::Error, table.name,
                               "row-level security shows " + info_.user() +
                                   " only some of this table's rows: copy it as its owner or as a role with BYPASSRLS"});
      continue;
    }
    table.estimatedRows = std::strtoll(cell_text(tr, t, 6).c_str(), nullptr, 10);
    if (auto heirs = inherited_by.find(oid); heirs != inherited_by.end())
      schema.issues.push_back({Level::Info, table.name,
                               "inherited by " + heirs->second +
                                   ": only its own rows are copied here, theirs to their own tables; a query of it "
                                   "here does not take in their rows"});
    const char replident = cell_text(tr, t, 4).empty() ? 'd' : cell_text(tr, t, 4)[0];

    auto cols = conn_.exec(kColumns, {oid});
    if (!cols) return std::unexpected(cols.error());
    const PGresult* cr = cols->get();
    for (int i = 0; i < PQntuples(cr); ++i) {
      SourceColumn col;
      col.name = cell_text(cr, i, 0);
      col.sourceType = cell_text(cr, i, 1);
      const std::string object = table.name + "." + col.name;
      std::string typname = cell_text(cr, i, 2);
      char typtype = cell_text(cr, i, 3).empty() ? 'b' : cell_text(cr, i, 3)[0];
      char category = cell_text(cr, i, 4).empty() ? 'U' : cell_text(cr, i, 4)[0];
      int typmod = std::atoi(cell_text(cr, i, 9).c_str());
      std::string enum_type = cell_text(cr, i, 10);
      std::string formatted = col.sourceType;
      // From here on the base type stands in for the domain in the mapping and the label lookup.
      // `sourceType` keeps the domain's own name, because the casts of keys and compared values
      // are written with it.
      if (typtype == 'd' && cell(cr, i, 11)) {
        schema.issues.push_back({Level::Info, object,
                                 "domain " + col.sourceType + " is copied as its base type " + cell_text(cr, i, 11) +
                                     "; its constraints are not"});
        typname = cell_text(cr, i, 11);
        typtype = cell_text(cr, i, 12).empty() ? 'b' : cell_text(cr, i, 12)[0];
        category = cell_text(cr, i, 13).empty() ? 'U' : cell_text(cr, i, 13)[0];
        // The modifier comes from the domain, as the column itself carries none: for a domain over
        // varchar(50) this is 54, and the column is declared VARCHAR(50).
        typmod = std::atoi(cell_text(cr, i, 14).c_str());
        enum_type = cell_text(cr, i, 15);
        formatted = cell_text(cr, i, 11);
      }
      Mapping m = map_type(object, typname, typtype, category, formatted, typmod);
      col.target = m.target;
      col.declared = m.declared;
      if (m.issue) schema.issues.push_back(*m.issue);
      if (typtype == 'e') {
        auto labels = conn_.exec(kEnumLabels, {enum_type});
        if (!labels) return std::unexpected(labels.error());
        // Created even before a label is read, so an enum without labels has an empty list while a
        // column of another type has none.
        col.values.emplace();
        for (int l = 0; l < PQntuples(labels->get()); ++l) col.values->push_back(cell_text(labels->get(), l, 0));
      }
      col.nullable = !flag(cr, i, 5);
      const std::string identity = cell_text(cr, i, 7);
      const bool generated = cell_text(cr, i, 8) == "s";
      // Both kinds of identity become serial columns. Only ALWAYS refuses given values at the
      // source, so it is noted in the facts and write_back adds OVERRIDING SYSTEM VALUE to its
      // inserts.
      if (identity == "a" || identity == "d") {
        col.serial = true;
        if (identity == "a") {
          f.identity_always = true;
          schema.issues.push_back({Level::Info, object,
                                   "GENERATED ALWAYS AS IDENTITY is kept as a serial column: it numbers the rows "
                                   "inserted without it, and takes a value an insert gives"});
        }
      } else if (generated) {
        schema.issues.push_back({Level::Warning, object,
                                 "generated column: its values are copied, the local column is not generated"});
      } else if (auto def = cell(cr, i, 6)) {
        // A sequence default on an integer column is what serial expands to. On another kind of
        // column it goes to translate_default, which does not carry it.
        if (def->starts_with("nextval(") && col.target == Target::Int) {
          col.serial = true;
        } else {
          auto local = translate_default(*def, col.target);
          if (!local.carried) {
            schema.issues.push_back({Level::Warning, object, "default " + *def + " is not carried over"});
          } else {
            col.default_ = std::move(local.expr);
          }
        }
      }
      // Stays in step with table.columns: write_back looks up the flag by the column's position to
      // leave out values the source computes. Skipping a column in this loop for one list only
      // would shift the flags.
      f.generated.push_back(generated);
      table.columns.push_back(std::move(col));
    }

    auto idx = conn_.exec(kIndexes, {oid});
    if (!idx) return std::unexpected(idx.error());
    const PGresult* ir = idx->get();
    // The header has no increment, since the inner loop moves `i` over all rows of one index. It
    // always takes at least the row whose name was just read, so the outer loop ends.
    for (int i = 0; i < PQntuples(ir);) {
      const std::string name = cell_text(ir, i, 0);
      const bool primary = flag(ir, i, 1), unique = flag(ir, i, 2), partial = flag(ir, i, 3);
      const std::string method = cell_text(ir, i, 4);
      Named named{name, {}};
      bool expression = partial;
      for (; i < PQntuples(ir) && cell_text(ir, i, 0) == name; ++i) {
        if (auto c = cell(ir, i, 5)) {
          named.columns.push_back(*c);
        } else {
          // A NULL column name marks an expression within the key.
          expression = true;
        }
      }
      if (primary) {
        table.primaryKey = named.columns;
      } else if (expression) {
        // Declared here over whole columns, a partial unique index would refuse rows that the
        // source allows.
        schema.issues.push_back({Level::Warning, table.name + "." + name, "expression or partial index is not copied"});
      } else if (method != "btree" && method != "hash") {
        schema.issues.push_back({Level::Warning, table.name + "." + name, method + " index is not copied"});
      } else {
        (unique ? table.uniques : table.indexes).push_back(std::move(named));
      }
    }
    for (auto& col : table.columns)
      if (std::ranges::find(table.primaryKey, col.name) != table.primaryKey.end()) col.nullable = false;

    auto fks = conn_.exec(kForeignKeys, {oid});
    if (!fks) return std::unexpected(fks.error());
    const PGresult* fr = fks->get();
    // Grouped like the indexes: the inner loop takes all column pairs of one key and leaves `i` at
    // the next key's first row.
    for (int i = 0; i < PQntuples(fr);) {
      ForeignKey fk;
      fk.name = cell_text(fr, i, 0);
      const char on_update = cell_text(fr, i, 1).empty() ? 'a' : cell_text(fr, i, 1)[0];
      const char on_delete = cell_text(fr, i, 2).empty() ? 'a' : cell_text(fr, i, 2)[0];
      fk.onUpdate = action_of(on_update);
      fk.onDelete = action_of(on_delete);
      if (on_update == 'd' || on_delete == 'd')
        schema.issues.push_back({Level::Warning, table.name + "." + fk.name, "SET DEFAULT actions are not carried over"});
      if (flag(fr, i, 7))
        schema.issues.push_back({Level::Warning, table.name + "." + fk.name,
                                 "DEFERRABLE is not carried over: here the key is checked at each statement, so a "
                                 "transaction that writes its rows in another order is refused"});
      fk.table = source_table_name(cell_text(fr, i, 3), cell_text(fr, i, 4));
      for (; i < PQntuples(fr) && cell_text(fr, i, 0) == fk.name; ++i) {
        fk.columns.push_back(cell_text(fr, i, 5));
        fk.refColumns.push_back(cell_text(fr, i, 6));
      }
      table.foreignKeys.push_back(std::move(fk));
    }

    auto cons = conn_.exec(kConstraints, {oid});
    if (!cons) return std::unexpected(cons.error());
    for (int i = 0; i < PQntuples(cons->get()); ++i) {
      const std::string name = cell_text(cons->get(), i, 0);
      std::string def = cell_text(cons->get(), i, 2);
      if (cell_text(cons->get(), i, 1) == "x") {
        schema.issues.push_back({Level::Warning, table.name + "." + name, "exclusion constraint is not copied"});
        continue;
      }
      if (def.starts_with("CHECK ")) def.erase(0, 6);
      // PostgreSQL appends NOT VALID after NO INHERIT, so the order of this list matters. "CHECK
      // ((qty > 0)) NO INHERIT NOT VALID" loses its prefix, then NOT VALID, then NO INHERIT, and
      // ((qty > 0)) is left. The other way round, NO INHERIT would not yet be at the end and would
      // stay.
      for (std::string_view tail : {" NOT VALID", " NO INHERIT"})
        if (def.ends_with(tail)) def.erase(def.size() - tail.size());
      table.checks.push_back({name, def});
    }

    f.full_identity = replident == 'f';
    // Only text for the advice in the issues below; nothing here changes the source.
    const std::string alter = "ALTER TABLE " + quote_qualified(f.schema, f.relation) + " REPLICA IDENTITY ";
    // Comes first because an unlogged table writes no WAL, so no replica identity would make its
    // changes visible. The branches exclude each other, and a table gets at most one of these
    // notes.
    if (cell_text(tr, t, 7) == "u") {
      schema.issues.push_back({Level::Warning, table.name, "UNLOGGED table: its changes cannot be followed"});
    } else if (table.primaryKey.empty() && replident == 'f') {
      schema.issues.push_back({Level::Info, table.name, "no primary key: copied by position, followed by its whole rows"});
    } else if (table.primaryKey.empty()) {
      schema.issues.push_back({Level::Warning, table.name,
                               "no primary key: copied by position; its inserts are followed, its updates and deletes "
                               "only after " + alter + "FULL, and until then each is reported as not followed"});
    } else if (replident == 'n') {
      schema.issues.push_back({Level::Warning, table.name,
                               "REPLICA IDENTITY NOTHING: its deletes cannot be followed, and each is reported as not "
                               "followed (" + alter + "DEFAULT)"});
    }
    // Stored before the table is moved into the schema on the next line, which would leave its
    // name unspecified.
    facts[table.name] = std::move(f);
    schema.tables.push_back(std::move(table));
  }
  // The query sorts by schema and then relation, but public tables drop their prefix. public.zebra
  // comes before sales.items there, while by name sales.items precedes zebra.
  std::ranges::sort(schema.tables, {}, &SourceTable::name);

  // The partitions' changes are decoded under their own names; they are changes of the root.
  std::map<std::pair<std::string, std::string>, std::string> roots;
  for (const auto& [part, root] : part_of) roots[part] = source_table_name(root.first, root.second);

  // Informative only: when this query fails its error is not returned, and just these notes are
  // left out. They carry an empty object name, as they belong to no single table.
  if (auto other = conn_.exec(kNotCopied)) {
    const long shown = std::strtol(cell_text(other->get(), 0, 0).c_str(), nullptr, 10);
    const long routines = std::strtol(cell_text(other->get(), 0, 1).c_str(), nullptr, 10);
    if (shown > 0) schema.issues.push_back({Level::Warning, "", std::to_string(shown) + " triggers and views are not copied"});
    if (routines > 0)
      schema.issues.push_back({Level::Warning, "", std::to_string(routines) + " functions and procedures are not copied"});
    // Their contents live outside every table; a column holds only the number of one.
    const long objects = std::strtol(cell_text(other->get(), 0, 2).c_str(), nullptr, 10);
    if (objects > 0)
      schema.issues.push_back({Level::Warning, "", std::to_string(objects) +
                                                       " large objects are not copied: an oid column that names one "
                                                       "arrives as its number only"});
  }

  auto cap = conn_.exec(kCapture);
  if (!cap) return std::unexpected(cap.error());
  const std::string wal_level = cell_text(cap->get(), 0, 0);
  const bool may_replicate = flag(cap->get(), 0, 1);
  const std::string slots = cell_text(cap->get(), 0, 2);
  const std::string user = cell_text(cap->get(), 0, 3);
  // Names the first obstacle only, so solving one may bring up the next at another inspection.
  // Only the last branch, with none left, sets changeCapture.
  if (wal_level != "logical") {
    schema.changeCaptureNote = "wal_level is " + wal_level +
                               ": set wal_level = logical and restart PostgreSQL to follow changes; until then stop "
                               "the application's writes, then copy and switch";
  } else if (!may_replicate) {
    schema.changeCaptureNote = "the user " + user + " may not replicate: ALTER ROLE " + quote_ident(user) +
                               " REPLICATION (and allow it in pg_hba.conf) to follow changes";
  } else if (slots == "0") {
    // Compares the configured limit, not the number of slots in use.
    schema.changeCaptureNote = "max_replication_slots is 0: raise it and restart PostgreSQL to follow changes";
  } else {
    schema.changeCapture = true;
    schema.changeCaptureNote =
        "changes are followed by logical decoding (test_decoding) from a replication slot that the job creates and "
        "drops when it ends; a table without a primary key is followed by its whole rows (REPLICA IDENTITY FULL)";
  }
  // From here nothing can fail with an error, so the facts, the roots and the flag change
  // together. With the flag set, know_tables no longer inspects the source, whereas a direct call
  // of read_schema reads it afresh.
  facts_ = std::move(facts);
  partition_root_ = std::move(roots);
  facts_read_ = true;
  return schema;
}

}  // namespace tarvik::migrate::pg
