/*
 * Estimates how deep a tree the input would make, and stops at the first token that takes the
 * estimate over a limit. Two scanners, one over tokens and one over raw text, feed the same
 * Counter with openings, closings, separators, operators and words. The Counter keeps a stack of
 * open levels, so that a closed parenthesis gives back the weight it added. The text scanner steps
 * over quotes and comments, since a parenthesis or keyword inside them adds no depth.
 */
#include "nesting.hpp"

#include <vector>

#include "text.hpp"

namespace tarvik::sql {

namespace {

// Keyword operators count one link per word. x IS NOT NULL adds two links, so the estimate leans
// to the high side.
bool chain_word(std::string_view w) {
  static constexpr std::string_view words[] = {"not", "is", "like", "ilike", "similar", "between", "in",
                                               "collate", "at", "isnull", "notnull", "overlaps"};
  for (auto x : words)
    if (ascii_iequals(w, x)) return true;
  return false;
}

// These nest to the left and are counted apart from operators, because the SELECT, FROM or ON
// between two of them resets the operator chain.
bool setop_word(std::string_view w) {
  return ascii_iequals(w, "union") || ascii_iequals(w, "intersect") || ascii_iequals(w, "except") ||
         ascii_iequals(w, "join");
}

bool reset_word(std::string_view w) {
  static constexpr std::string_view words[] = {
      "and", "or", "when", "then", "else", "select", "from", "where", "having", "on", "by", "set",
      "values", "returning", "limit", "offset", "as", "using", "order", "group", "window", "with"};
  for (auto x : words)
    if (ascii_iequals(w, x)) return true;
  return false;
}

// levels_ holds one entry more than is_case_ and saved_. Its bottom entry stands for the text
// outside all parentheses and is never popped, so levels_.back() is valid at any time.
class Counter {
 public:
  // Each returns false once the input is too deep.
  bool open(bool by_case) {
    saved_.push_back(outer_);
    // The links of the enclosing level lie on the path to whatever comes inside. In a + b + (c * d
    // the two outer links, one inner link and two levels make 2 + 1 + 2 = 5.
    outer_ += levels_.back().weight();
    levels_.emplace_back();
    is_case_.push_back(by_case);
    return static_cast<int>(levels_.size()) - 1 <= max_nesting_depth && fits();
  }
  void close(bool by_case) {
    // A stray closer, or one that does not match the open level, is the grammar's to refuse.
    if (is_case_.empty() || is_case_.back() != by_case) return;
    levels_.pop_back();
    is_case_.pop_back();
    // Takes back what the opening added. The level underneath kept its own chain, so a + (b) + c
    // goes on from one link to two.
    outer_ = saved_.back();
    saved_.pop_back();
  }
  void separator(bool statement_end) {
    levels_.back().chain = 0;
    // A comma or a clause keyword ends an operator chain but not a run of UNIONs, which goes on
    // until a semicolon or the end of its level.
    if (statement_end) levels_.back().setops = 0;
  }
  bool chain() {
    ++levels_.back().chain;
    return fits();
  }
  bool setop() {
    ++levels_.back().setops;
    return fits();
  }
  bool word(std::string_view w) {
    if (ascii_iequals(w, "case")) return open(true);
    // With no CASE as the innermost open level, close does nothing, so an END that finishes a
    // transaction leaves the count as it was.
    if (ascii_iequals(w, "end")) {
      close(true);
      return true;
    }
    if (chain_word(w)) return chain();
    if (setop_word(w)) return setop();
    if (reset_word(w)) separator(false);
    return true;
  }

 private:
  struct Level {
    int chain = 0;
    int setops = 0;
    // The larger count stands for the level, not the sum: two links and three set operations weigh
    // 3.
    int weight() const { return chain > setops ? chain : setops; }
  };
  bool fits() const {
    return outer_ + levels_.back().weight() + static_cast<int>(levels_.size()) <= max_tree_estimate;
  }
  std::vector<Level> levels_{1};
  std::vector<bool> is_case_;
  std::vector<int> saved_;
  int outer_ = 0;
};

ParseError refuse(std::size_t at) {
  return ParseError{ParseError::Kind::TooDeep, "statement is nested too deeply", at};
}

bool op_char(char c) {
  switch (c) {
    case '+': case '-': case '*': case '/': case '<': case '>': case '=': case '~': case '!':
    case '@': case '#': case '%': case '^': case '&': case '|': case '`': case '?':
      return true;
    default:
      return false;
  }
}

bool word_start(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80; }
bool word_char(unsigned char c) { return word_start(c) || (c >= '0' && c <= '9') || c == '$'; }

}  // namespace

std::optional<ParseError> check_nesting(std::span<const Token> tokens) {
  Counter c;
  for (const Token& t : tokens) {
    bool ok = true;
    switch (t.kind) {
      case TokenKind::Punctuation:
        if (t.text == "(" || t.text == "[") ok = c.open(false);
        else if (t.text == ")" || t.text == "]") c.close(false);
        else if (t.text == "," || t.text == ";") c.separator(t.text == ";");
        else if (t.text == "::") ok = c.chain();
        break;
      case TokenKind::Operator:
        ok = c.chain();
        break;
      case TokenKind::Word:
        // A quoted word is a name, so "case" in double quotes opens no level.
        if (!t.quote) ok = c.word(t.text);
        break;
      default:
        break;
    }
    if (!ok) return refuse(t.begin);
  }
  return std::nullopt;
}

// Each turn of the loop must move i forward. An unterminated quote or block comment runs to the
// end of the text without an error here; the grammar is the one to refuse it.
std::optional<ParseError> check_nesting(std::string_view t) {
  Counter c;
  std::size_t i = 0, n = t.size();
  while (i < n) {
    std::size_t start = i;
    char ch = t[i];
    bool ok = true;
    if (ch == '-' && i + 1 < n && t[i + 1] == '-') {
      while (i < n && t[i] != '\n') ++i;
      continue;
    }
    if (ch == '/' && i + 1 < n && t[i + 1] == '*') {
      // Block comments nest, so the first closing mark need not end the comment: depth has to come
      // back to zero.
      int depth = 0;
      while (i < n) {
        if (t[i] == '/' && i + 1 < n && t[i + 1] == '*') {
          ++depth;
          i += 2;
        } else if (t[i] == '*' && i + 1 < n && t[i + 1] == '/') {
          i += 2;
          if (--depth == 0) break;
        } else {
          ++i;
        }
      }
      continue;
    }
    if (ch == '\'') {
      ++i;
      while (i < n) {
        if (t[i] == '\'') {
          if (i + 1 < n && t[i + 1] == '\'') {
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        ++i;
      }
      continue;
    }
    if (ch == '"') {
      ++i;
      while (i < n) {
        if (t[i] == '"') {
          if (i + 1 < n && t[i + 1] == '"') {
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        ++i;
      }
      continue;
    }
    if (ch == '$') {
      // $n is a parameter; $tag$ ... $tag$ a dollar-quoted string.
      std::size_t j = i + 1;
      if (j < n && t[j] >= '0' && t[j] <= '9') {
        while (j < n && t[j] >= '0' && t[j] <= '9') ++j;
        i = j;
        continue;
      }
      while (j < n && word_char(static_cast<unsigned char>(t[j])) && t[j] != '$') ++j;
      if (j < n && t[j] == '$') {
        // The tag keeps both dollar signs, so a string opened by $a$ runs on past $$ or $b$ to the
        // next $a$.
        std::string_view tag = t.substr(i, j - i + 1);
        auto close = t.find(tag, j + 1);
        i = close == std::string_view::npos ? n : close + tag.size();
        continue;
      }
      i = j;
      continue;
    }
    if (word_start(static_cast<unsigned char>(ch))) {
      // A dollar sign after the first character belongs to the word, so a$b$ does not start a
      // dollar-quoted string.
      std::size_t j = i;
      while (j < n && word_char(static_cast<unsigned char>(t[j]))) ++j;
      std::string_view w = t.substr(i, j - i);
      // E'...' strings take backslash escapes.
      if (j < n && t[j] == '\'' && (w == "e" || w == "E")) {
        i = j + 1;
        while (i < n) {
          if (t[i] == '\\' && i + 1 < n) {
            i += 2;
            continue;
          }
          if (t[i] == '\'') {
            if (i + 1 < n && t[i + 1] == '\'') {
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          ++i;
        }
        continue;
      }
      ok = c.word(w);
      i = j;
    } else if (ch == '(' || ch == '[') {
      ok = c.open(false);
      ++i;
    } else if (ch == ')' || ch == ']') {
      c.close(false);
      ++i;
    } else if (ch == ',' || ch == ';') {
      c.separator(ch == ';');
      ++i;
    } else if (ch == ':' && i + 1 < n && t[i + 1] == ':') {
      ok = c.chain();
      i += 2;
    } else if (op_char(ch)) {
      // A run such as <= is one link. It ends where a comment begins, or the words of that comment
      // would be counted as SQL.
      while (i < n && op_char(t[i]) && !(t[i] == '-' && i + 1 < n && t[i + 1] == '-') &&
             !(t[i] == '/' && i + 1 < n && t[i + 1] == '*'))
        ++i;
      ok = c.chain();
    } else {
      ++i;
    }
    if (!ok) return refuse(start);
  }
  return std::nullopt;
}

}  // namespace tarvik::sql
