#pragma once

// The one JSON pull reader of the system. Every persisted record, request body, cache and
// stream record and the SQL json kind is read through it, so its messages are part of the
// interface: clients and logs see them.
//
// Rules every reader follows:
//  - white space is space, tab, line feed and carriage return, nothing else;
//  - a nesting budget of 128: every "[" and "{" takes one unit and gives it back at its close,
//    and the bracket that would bring the budget to 0 fails with "recursion limit exceeded",
//    so at most 127 containers are open at once (two more for the stored records that ask
//    for kStoredNestingBudget). `skip_value` does not draw on it;
//  - every message ends with " at line L column C": L counts lines from 1, C is the 1-based
//    byte column of the place of failure (one past the last byte at the end of the input).
//
// Low-level use (records normally go through record.hpp instead):
//
//   JsonReader r(text);
//   TARVIK_TRY(r.begin_object());
//   for (bool first = true;; first = false) {
//     auto key = TARVIK_TRY(r.next_key(first));      // std::nullopt at the closing "}"
//     if (!key) break;
//     if (*key == "n") n = TARVIK_TRY(r.read_u64());
//     else TARVIK_TRY(r.skip_value());
//   }
//   TARVIK_TRY(r.finish());                          // "trailing characters" otherwise

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik-json/value.hpp"

namespace tarvik::inline json {

struct JsonError {
  std::string message;  // without the place
  std::size_t line = 0;
  std::size_t column = 0;

  // The message with its place: "missing field `id` at line 1 column 9".
  std::string to_string() const;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

// How a reader words two of its failures. `general` is what stored records and request bodies
// have always been answered with: every end of input is "EOF while parsing a value", and a
// digit after a leading zero is left to whatever reads next. `precise` is for formats whose
// peers compare the texts: the end of input inside a list, an object or a string is named so
// ("EOF while parsing a list"), and "01" is "invalid number".
enum class JsonErrorStyle : std::uint8_t { general, precise };

class JsonReader {
 public:
  static constexpr int kNestingBudget = 128;
  // A stored row or change record holds each json cell two containers inside itself, and
  // cells as deep as a request may carry were stored before writes checked their depth:
  // readers of those records take a budget this much larger, so such a row still reads.
  static constexpr int kStoredNestingBudget = kNestingBudget + 2;

  // `budget` is kNestingBudget, or kStoredNestingBudget for stored rows and change records
  // (anything larger is taken as that).
  explicit JsonReader(std::string_view input, JsonErrorStyle style = JsonErrorStyle::general,
                      int budget = kNestingBudget)
      : begin_(input.data()),
        pos_(input.data()),
        end_(input.data() + input.size()),
        budget_(budget < kStoredNestingBudget ? budget : kStoredNestingBudget),
        start_budget_(budget_),
        style_(style) {}

  // Skips white space and returns the next byte without consuming it, or -1 at the end.
  int peek() {
    // Compact input has no white space: test the next byte before looping.
    if (pos_ < end_ && static_cast<unsigned char>(*pos_) > ' ') return static_cast<unsigned char>(*pos_);
    return peek_slow();
  }
  // After the document: only white space may follow ("trailing characters").
  JsonResult<void> finish();

  // Containers. `next_key` / `next_element` read the separator before each member or element;
  // they return nullopt / false at the close, which gives the nesting unit back.
  JsonResult<void> begin_object();
  JsonResult<std::optional<std::string_view>> next_key(bool first);
  JsonResult<void> begin_array();
  JsonResult<bool> next_element(bool first);
  // The next element of a list of bytes when it is written plainly: its separator (`first`:
  // none), then a value up to 255 in at most three digits without a leading zero, then `,` or
  // `]`, without white space. True with `byte` set and the element consumed; false with
  // nothing consumed, leaving next_element and read_u64 to read (or refuse) it.
  bool next_plain_byte(bool first, unsigned char& byte) {
    const char* p = pos_;
    if (!first) {
      if (p == end_ || *p != ',') return false;
      ++p;
    }
    unsigned v = 0;
    const char* digits = p;
    while (p < end_ && p - digits < 3 && *p >= '0' && *p <= '9') v = v * 10 + static_cast<unsigned>(*p++ - '0');
    const std::ptrdiff_t n = p - digits;
    if (n == 0 || p == end_ || (*p != ',' && *p != ']') || v > 255 || (n > 1 && *digits == '0')) return false;
    byte = static_cast<unsigned char>(v);
    pos_ = p;
    return true;
  }

  // Scalars. A returned string_view stays valid until the next read from this reader.
  JsonResult<std::string_view> read_string_view();
  JsonResult<std::string> read_string();
  JsonResult<bool> read_bool();
  // `expecting` names the target type in type errors ("u64", "usize", "u32", ...).
  JsonResult<std::uint64_t> read_u64(std::string_view expecting = "u64");
  JsonResult<std::uint32_t> read_u32();
  JsonResult<std::int64_t> read_i64(std::string_view expecting = "i64");
  JsonResult<std::int32_t> read_i32();
  JsonResult<double> read_f64();
  // Consumes a null and returns true when one is next; false (nothing consumed) otherwise.
  JsonResult<bool> try_null();

  // Any value, kept whole (draws on the nesting budget).
  JsonResult<JsonValue> read_value();
  JsonResult<void> read_value_into(JsonValue& out);
  // Any value, thrown away, with an explicit stack instead of recursion (no depth limit).
  JsonResult<void> skip_value();

  // While a list is given, each number that read_value and read_value_into read as a 64-bit
  // float not writing back as the number written (more digits than a float keeps, an integer
  // past 64 bits, a magnitude below the least float) is added to it, as its text in the
  // input. None by default: only readers of text whose numbers are told to a user ask.
  void note_inexact_numbers(std::vector<std::string_view>* into) { inexact_ = into; }

  // Errors at the current place.
  JsonError error(std::string message) const { return error_at(pos_, std::move(message)); }
  JsonError error_at(const char* at, std::string message) const;
  // "invalid type: <what is next>, expected <expecting>"; does not consume.
  JsonError invalid_type(std::string_view expecting);
  // "invalid value: <found>, expected <expecting>".
  JsonError invalid_value(std::string_view found, std::string_view expecting) const;
  // How the next value is named in type errors: `string "a"`, "integer `5`", "map", ...
  std::string describe_next();

  JsonErrorStyle style() const { return style_; }
  const char* input_begin() const { return begin_; }
  const char* position() const { return pos_; }
  const char* input_end() const { return end_; }

 private:
  struct Number {
    enum Kind { U64, I64, F64 } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  JsonResult<Number> scan_number();
  JsonResult<void> scan_string(bool decode);  // at the opening quote
  JsonResult<void> expect_literal(std::string_view word);
  JsonResult<void> enter();
  // The end of input inside `what` ("a list", "an object", "a string").
  JsonError eof_inside(const char* what) const;
  void leave() { ++budget_; }
  void skip_ws();
  int peek_slow();
  // Building a whole value: `fresh` is a null value that has not been read into yet.
  JsonResult<void> build_value(JsonValue& fresh);
  // The float `taken` read from [start, end), added to inexact_ unless it writes back as written.
  void note_number(const char* start, const char* end, double taken);

  const char* begin_;
  const char* pos_;
  const char* end_;
  int budget_ = kNestingBudget;
  int start_budget_ = kNestingBudget;
  JsonErrorStyle style_;
  std::string scratch_;
  std::string_view last_string_;
  std::vector<std::string_view>* inexact_ = nullptr;
};

// Reads one whole document into a free JSON value; only white space may follow it.
JsonResult<JsonValue> parse_json_value(std::string_view text);
// The same, adding to `inexact` each number of the text that its float does not keep (see
// note_inexact_numbers).
JsonResult<JsonValue> parse_json_value(std::string_view text, std::vector<std::string_view>& inexact);

}  // namespace tarvik::json
