#include "postgres/decoded_change.hpp"

#include <algorithm>

namespace tarvik::inline migrate::pg {
namespace {

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return at_ >= s_.size(); }
  bool eat(std::string_view lit) {
    if (s_.substr(at_).starts_with(lit)) {
      at_ += lit.size();
      return true;
    }
    return false;
  }
  bool at(std::string_view lit) const { return s_.substr(at_).starts_with(lit); }

  // An identifier as quote_identifier writes it: bare, or in double quotes with "" inside.
  std::optional<std::string> ident() {
    std::string out;
    if (eat("\"")) {
      while (at_ < s_.size()) {
        char c = s_[at_++];
        if (c == '"') {
          if (at_ < s_.size() && s_[at_] == '"') {
            out += '"';
            ++at_;
            continue;
          }
          return out;
        }
        out += c;
      }
      return std::nullopt;
    }
    while (at_ < s_.size()) {
      char c = s_[at_];
      if (c == '.' || c == ',' || c == ':' || c == '[' || c == ' ') break;
      out += c;
      ++at_;
    }
    if (out.empty()) return std::nullopt;
    return out;
  }

  std::optional<std::pair<std::string, std::string>> qualified() {
    auto schema = ident();
    if (!schema || !eat(".")) return std::nullopt;
    auto table = ident();
    if (!table) return std::nullopt;
    return std::pair{*schema, *table};
  }

  // The text up to `stop`, which is consumed.
  std::optional<std::string> until(std::string_view stop) {
    auto end = s_.find(stop, at_);
    if (end == std::string_view::npos) return std::nullopt;
    std::string out(s_.substr(at_, end - at_));
    at_ = end + stop.size();
    return out;
  }

  // A value: null, a quoted literal with '' inside, a bit string B'...', or a bare token up
  // to the next blank.
  bool value(DecodedColumn& col) {
    if (eat("'")) {
      std::string out;
      while (at_ < s_.size()) {
        char c = s_[at_++];
        if (c == '\'') {
          if (at_ < s_.size() && s_[at_] == '\'') {
            out += '\'';
            ++at_;
            continue;
          }
          col.value = std::move(out);
          return true;
        }
        out += c;
      }
      return false;
    }
    auto end = s_.find(' ', at_);
    std::string token(s_.substr(at_, end == std::string_view::npos ? std::string_view::npos : end - at_));
    at_ = end == std::string_view::npos ? s_.size() : end;
    if (token.empty()) return false;
    if (token == "null") {
      col.value = std::nullopt;
    } else if (token == "unchanged-toast-datum") {
      col.unchanged_toast = true;
    } else if (token.size() >= 3 && token.starts_with("B'") && token.ends_with('\'')) {
      col.value = token.substr(2, token.size() - 3);  // a bit string, written B'0101'
    } else {
      col.value = std::move(token);
    }
    return true;
  }

  // Columns "name[type]:value" separated by blanks, up to the end or to `stop`.
  bool tuple(std::vector<DecodedColumn>& out, std::string_view stop = {}) {
    if (eat("(no-tuple-data)")) return true;
    while (!done() && !(stop.size() && at(stop))) {
      DecodedColumn col;
      auto name = ident();
      if (!name || !eat("[")) return false;
      col.name = std::move(*name);
      auto type = until("]:");
      if (!type) return false;
      col.type = std::move(*type);
      if (!value(col)) return false;
      out.push_back(std::move(col));
      if (!done() && !eat(" ")) return false;
    }
    return true;
  }

 private:
  std::string_view s_;
  std::size_t at_ = 0;
};

}  // namespace

SourceResult<DecodedChange> parse_decoded_change(std::string_view line) {
  DecodedChange out;
  if (line.starts_with("BEGIN")) {
    out.kind = DecodedChange::Kind::Begin;
    return out;
  }
  if (line.starts_with("COMMIT")) {
    out.kind = DecodedChange::Kind::Commit;
    return out;
  }
  if (!line.starts_with("table ")) return out;  // a logical message or something newer: not a row
  const auto bad = [&] { return std::unexpected("cannot read the decoded change: " + std::string(line.substr(0, 200))); };
  Cursor c(line.substr(6));
  for (;;) {
    auto rel = c.qualified();
    if (!rel) return bad();
    out.relations.push_back(std::move(*rel));
    if (!c.eat(", ")) break;
  }
  if (!c.eat(": ")) return bad();
  if (c.eat("INSERT: ")) {
    out.kind = DecodedChange::Kind::Insert;
    if (!c.tuple(out.columns)) return bad();
  } else if (c.eat("UPDATE: ")) {
    out.kind = DecodedChange::Kind::Update;
    if (c.eat("old-key: ") || c.eat("old-key:")) {
      out.has_old = true;
      if (!c.tuple(out.old_key, "new-tuple: ")) return bad();
    }
    c.eat("new-tuple: ");
    if (!c.tuple(out.columns)) return bad();
  } else if (c.eat("DELETE:")) {
    // An old row of NULLs alone is written as nothing at all.
    out.kind = DecodedChange::Kind::Delete;
    c.eat(" ");
    out.has_old = !c.at("(no-tuple-data)");
    if (!c.tuple(out.old_key)) return bad();
  } else if (c.eat("TRUNCATE:")) {
    out.kind = DecodedChange::Kind::Truncate;
  } else {
    return bad();
  }
  return out;
}

std::string bare_type_name(std::string_view type) {
  std::string out;
  int depth = 0;
  bool quoted = false;
  for (char c : type) {
    if (c == '"') quoted = !quoted;
    if (!quoted && c == '(') ++depth;
    if (depth == 0) out += c;
    if (!quoted && c == ')' && depth > 0) --depth;
  }
  // "timestamp(3) without time zone" leaves two blanks together.
  std::string squeezed;
  for (char c : out)
    if (!(c == ' ' && (squeezed.empty() || squeezed.back() == ' '))) squeezed += c;
  while (!squeezed.empty() && squeezed.back() == ' ') squeezed.pop_back();
  quoted = false;
  std::size_t dot = std::string::npos;
  for (std::size_t i = 0; i < squeezed.size(); ++i) {
    if (squeezed[i] == '"') quoted = !quoted;
    if (!quoted && squeezed[i] == '.') dot = i;
  }
  if (dot != std::string::npos) squeezed.erase(0, dot + 1);
  std::erase(squeezed, '"');
  return squeezed;
}

std::optional<std::string> column_change(const SourceTable& table, const std::vector<bool>& generated,
                                         const std::vector<DecodedColumn>& columns) {
  for (const auto& d : columns) {
    auto c = std::ranges::find(table.columns, d.name, &SourceColumn::name);
    if (c == table.columns.end()) return "column " + d.name + " (" + d.type + ") was added at the source";
    if (bare_type_name(c->sourceType) != bare_type_name(d.type))
      return "column " + d.name + " changed its type at the source from " + c->sourceType + " to " + d.type;
  }
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    if (i < generated.size() && generated[i]) continue;
    if (std::ranges::none_of(columns, [&](const DecodedColumn& d) { return d.name == table.columns[i].name; }))
      return "column " + table.columns[i].name + " was dropped at the source";
  }
  return std::nullopt;
}

}  // namespace tarvik::migrate::pg
