#pragma once

// What the conversions of the statement running on this thread could not keep as written (a
// text read as a numeric and rounded, say), gathered for its answer to tell the user. Outside
// a statement's scope nothing is gathered, and a note costs nothing.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik-json/reader.hpp"
#include "tarvik-values/decimal.hpp"
#include "tarvik-values/value.hpp"

namespace tarvik::inline values {

class ConversionNotes {
 public:
  // A statement holds one while it runs; scopes nest, and the innermost one gathers.
  ConversionNotes();
  ~ConversionNotes();
  ConversionNotes(const ConversionNotes&) = delete;
  ConversionNotes& operator=(const ConversionNotes&) = delete;

  // The notes gathered, each once, in the order first noted.
  const std::vector<std::string>& notes() const { return notes_; }

  // Whether a note added now would be kept: a scope gathers on this thread and has room. The
  // caller builds its note only then, so that a conversion repeated for every row of a large
  // answer builds no text once the scope is full.
  static bool wanted();
  // Adds the note to the innermost scope of this thread, if any; the same text once only,
  // and no more than a few, so that a conversion repeated for every row says it once.
  static void add(std::string note);
  // The note of a text read as a numeric whose places beyond 18 the rounding dropped (see
  // Numeric::parse), `taken` being what it became.
  static void add_rounded_text(std::string_view text, const Numeric& taken);
  // The notes of a product whose places beyond 18 the rounding dropped, and of a quotient that
  // the 18 places leave short of 16 significant digits (see Numeric::mul, Numeric::div).
  static void add_rounded_product(const Numeric& a, const Numeric& b, const Numeric& taken);
  static void add_short_quotient(const Numeric& a, const Numeric& b, const Numeric& taken);
  // The note of a number in a text read as json that its 64-bit float does not keep as
  // written (see JsonReader::note_inexact_numbers).
  static void add_inexact_json_number(std::string_view number);

 private:
  static constexpr std::size_t kMaxNotes = 8;
  std::vector<std::string> notes_;
  ConversionNotes* outer_;
};

// A text read as a json value, as parse_json_value reads it; in a scope that gathers, each
// number of it that a 64-bit float does not keep as written is noted. The numbers are looked
// at only then.
JsonResult<JsonValue> read_json_noting(std::string_view text);

// The value as Value::to_json gives it; in a scope that gathers, a float NaN or infinity,
// which JSON has no number for and so becomes null, is noted.
JsonValue json_noting(const Value& v);

// a * b and a / b as Numeric::mul and Numeric::div give them; in a scope that gathers, a
// product the rounding changed and a quotient left short of digits are noted.
SqlResult<Numeric> mul_noting(const Numeric& a, const Numeric& b);
SqlResult<Numeric> div_noting(const Numeric& a, const Numeric& b);

}  // namespace tarvik::values
