#include "tarvik-sql/literal_shape.hpp"

#include <algorithm>

#include "tarvik-sql/parser.hpp"
#include "tarvik-sql/walk.hpp"
#include "text.hpp"

namespace tarvik::sql {

namespace {

// A shape with more literals than this is parsed each time: such texts are bulk statements.
constexpr std::size_t kMaxLiterals = 64;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_word_char(char c) { return is_word_start(c) || is_digit(c); }
bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The largest int4 as a digit string: a canonical run of at most ten digits fits when it
// compares no greater, digit by digit.
constexpr std::string_view kMaxInt4 = "2147483647";
constexpr std::string_view kMaxInt8 = "9223372036854775807";

bool fits(std::string_view digits, std::string_view max) {
  return digits.size() < max.size() || (digits.size() == max.size() && digits <= max);
}
bool fits_int4(std::string_view digits) { return fits(digits, kMaxInt4); }

std::size_t token_length(const ShapeLiteral& l) { return l.end - l.begin; }

std::string quoted(std::string_view content) {
  std::string out = "'";
  for (char c : content) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// Other values for each literal of the shape, each of another length than the one written
// and all different, and the text they make.
std::string probe_text(std::string_view text, const LiteralShape& shape, std::vector<ShapeLiteral>& probe) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t i = 0; i < shape.literals.size(); ++i) {
    const ShapeLiteral& l = shape.literals[i];
    ShapeLiteral p;
    p.kind = l.kind;
    std::string token;
    if (l.kind == Literal::Kind::Number && !fits_int4(l.value)) {
      // A value past the int4 range is another token, so its probe stays past it too.
      p.value = std::to_string(token_length(l) <= 14 ? 10000000000000000 + i : 10000000000 + i);
      token = p.value;
    } else if (l.kind == Literal::Kind::Number) {
      p.value = std::to_string(token_length(l) <= 5 ? 1000000 + i : 10 + i);
      token = p.value;
    } else {
      p.value.assign(token_length(l) + i, 'x');  // two quotes more than the content: longer
      token = quoted(p.value);
    }
    out.append(text.substr(at, l.begin - at));
    p.begin = out.size();
    out.append(token);
    p.end = out.size();
    at = l.end;
    probe.push_back(std::move(p));
  }
  out.append(text.substr(at));
  return out;
}

std::vector<int> locations(const Statement& tree) {
  std::vector<int> out;
  visit(tree, [&](const Expr& e) {
    out.push_back(e.location);
    return Walk::Continue;
  });
  return out;
}

}  // namespace

std::optional<LiteralShape> literal_shape(std::string_view text) {
  if (invalid_text_offset(text) != std::string_view::npos) return std::nullopt;
  LiteralShape shape;
  shape.key.reserve(text.size());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80 || c == '"' || c == '$' || c == '\\') return std::nullopt;
    if (i + 1 < n && ((c == '-' && text[i + 1] == '-') || (c == '/' && text[i + 1] == '*'))) return std::nullopt;
    if (is_word_start(c)) {
      std::size_t j = i + 1;
      while (j < n && is_word_char(text[j])) ++j;
      shape.key.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    if (is_digit(c)) {
      std::size_t j = i + 1;
      while (j < n && is_digit(text[j])) ++j;
      // A run that a point, an exponent, a radix letter, an underscore or junk continues is
      // another kind of number; one after a point is the fraction of one.
      if (j < n && (is_word_char(text[j]) || text[j] == '.')) return std::nullopt;
      if (i > 0 && text[i - 1] == '.') return std::nullopt;
      const std::string_view digits = text.substr(i, j - i);
      // The grammar reads a run that fits 32 bits as one token kind and a longer one as
      // another, so the two are literals of different shapes; a run past 64 bits becomes a
      // numeric, and one with leading zeros is another spelling of its value: both are kept.
      if ((digits.size() > 1 && digits[0] == '0') || !fits(digits, kMaxInt8)) {
        shape.key.append(digits);
      } else {
        shape.key.push_back('\0');
        shape.key.push_back(fits_int4(digits) ? 'i' : 'I');
        shape.literals.push_back(ShapeLiteral{i, j, Literal::Kind::Number, std::string(digits)});
      }
      i = j;
      continue;
    }
    if (c == '\'') {
      // A letter or digit before the quote makes it a prefixed or typed string.
      if (i > 0 && is_word_char(text[i - 1])) return std::nullopt;
      std::string value;
      std::size_t j = i + 1;
      for (;;) {
        if (j >= n || text[j] == '\\') return std::nullopt;
        if (text[j] == '\'') {
          if (j + 1 < n && text[j + 1] == '\'') {
            value.push_back('\'');
            j += 2;
            continue;
          }
          break;
        }
        value.push_back(text[j]);
        ++j;
      }
      const std::size_t end = j + 1;
      // A string after blanks continues this one, when a line break lies between.
      std::size_t k = end;
      while (k < n && is_blank_char(text[k])) ++k;
      if (k < n && text[k] == '\'') return std::nullopt;
      shape.key.push_back('\0');
      shape.key.push_back('s');
      shape.literals.push_back(ShapeLiteral{i, end, Literal::Kind::String, std::move(value)});
      i = end;
      continue;
    }
    shape.key.push_back(c);
    ++i;
  }
  if (shape.literals.empty() || shape.literals.size() > kMaxLiterals) return std::nullopt;
  return shape;
}

std::size_t put_literals(Statement& tree, std::span<const ShapeLiteral> from, std::span<const ShapeLiteral> to) {
  if (from.size() != to.size()) return 0;
  // shift[k]: how far a location after the first k literals moves.
  std::vector<long> shift(from.size() + 1, 0);
  for (std::size_t k = 0; k < from.size(); ++k)
    shift[k + 1] = shift[k] + static_cast<long>(token_length(to[k])) - static_cast<long>(token_length(from[k]));
  std::vector<bool> taken(from.size(), false);
  std::size_t put = 0;
  rewrite(tree, [&](Expr& e) {
    if (e.location < 0) return Walk::Continue;
    const auto loc = static_cast<std::size_t>(e.location);
    auto it = std::lower_bound(from.begin(), from.end(), loc,
                               [](const ShapeLiteral& l, std::size_t at) { return l.begin < at; });
    const auto k = static_cast<std::size_t>(it - from.begin());
    if (it != from.end() && it->begin == loc) {
      auto* lit = std::get_if<Literal>(&e.node);
      if (lit && lit->kind == it->kind && !taken[k]) {
        lit->value = to[k].value;
        taken[k] = true;
        ++put;
      }
    }
    e.location = static_cast<int>(static_cast<long>(e.location) + shift[k]);
    return Walk::Continue;
  });
  return put;
}

bool literals_are_generic(const Statement& parsed, std::string_view text, const LiteralShape& shape) {
  // The grammar's own scanner must see each literal as one token of its kind.
  auto tokens = tokenize(text);
  if (!tokens) return false;
  for (const ShapeLiteral& l : shape.literals) {
    const auto t = std::find_if(tokens->begin(), tokens->end(), [&](const Token& t) { return t.begin == l.begin; });
    const TokenKind kind = l.kind == Literal::Kind::Number ? TokenKind::Number : TokenKind::String;
    if (t == tokens->end() || t->end != l.end || t->kind != kind) return false;
  }
  std::vector<ShapeLiteral> probe;
  const std::string probed = probe_text(text, shape, probe);
  auto reparsed = parse_statements(probed);
  if (!reparsed || reparsed->size() != 1) return false;
  Statement moved = parsed;
  if (put_literals(moved, shape.literals, probe) != shape.literals.size()) return false;
  return moved == reparsed->front() && locations(moved) == locations(reparsed->front());
}

}  // namespace tarvik::sql
