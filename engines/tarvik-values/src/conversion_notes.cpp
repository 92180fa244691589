/*
 * Gathers notes about values that a conversion could not keep exactly. A ConversionNotes object
 * makes itself its thread's collector for as long as it lives, and the static `add` functions
 * write to the innermost one, or do nothing if there is none. The `_noting` functions wrap parsing
 * and arithmetic, so that callers get the usual result and the note comes as a side effect.
 */
#include "tarvik-values/conversion_notes.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "tarvik-json/number_text.hpp"

namespace tarvik::inline values {

namespace {
// One per thread, so a collector never receives notes from work on another thread.
thread_local ConversionNotes* innermost = nullptr;
}  // namespace

ConversionNotes::ConversionNotes() : outer_(innermost) { innermost = this; }

// Restores the collector that was active before, which is right only if objects are destroyed in
// reverse order of creation, as locals are.
ConversionNotes::~ConversionNotes() { innermost = outer_; }

// Asked before a note's text is built, to spare that work when it would be dropped.
bool ConversionNotes::wanted() { return innermost != nullptr && innermost->notes_.size() < kMaxNotes; }

void ConversionNotes::add(std::string note) {
  ConversionNotes* at = innermost;
  if (!at || at->notes_.size() >= kMaxNotes) return;
  // A repeated note is kept once, so a conversion run over many equal rows does not use up the
  // limit.
  if (std::find(at->notes_.begin(), at->notes_.end(), note) != at->notes_.end()) return;
  at->notes_.push_back(std::move(note));
}

void ConversionNotes::add_rounded_text(std::string_view text, const Numeric& taken) {
  if (!wanted()) return;
  add("the text " + std::string(text) + " read as a numeric has more digits after the point than the 18 a numeric "
      "holds: it is taken as " + taken.to_text());
}

void ConversionNotes::add_rounded_product(const Numeric& a, const Numeric& b, const Numeric& taken) {
  if (!wanted()) return;
  add("the product " + a.to_text() + " * " + b.to_text() + " has more digits after the point than the 18 a numeric "
      "holds: it is taken as " + taken.to_text());
}

void ConversionNotes::add_short_quotient(const Numeric& a, const Numeric& b, const Numeric& taken) {
  if (!wanted()) return;
  add("the quotient " + a.to_text() + " / " + b.to_text() + " has fewer than 16 significant digits in the 18 places "
      "a numeric holds: it is taken as " + taken.to_text());
}

void ConversionNotes::add_inexact_json_number(std::string_view number) {
  if (!wanted()) return;
  add("the text read as json holds the number " + std::string(number) +
      ", which a 64-bit float does not keep: it is taken as " + float_text(number));
}

JsonResult<JsonValue> read_json_noting(std::string_view text) {
  if (!ConversionNotes::wanted()) return parse_json_value(text);
  std::vector<std::string_view> inexact;
  auto v = parse_json_value(text, inexact);
  if (v)
    for (std::string_view n : inexact) ConversionNotes::add_inexact_json_number(n);
  return v;
}

JsonValue json_noting(const Value& v) {
  if (v.kind() == Value::Kind::Float && !std::isfinite(v.as_float()) && ConversionNotes::wanted()) {
    const double x = v.as_float();
    ConversionNotes::add(std::string("the float ") + (std::isnan(x) ? "NaN" : x > 0 ? "Infinity" : "-Infinity") +
                         " has no JSON number: it is written in json as null");
  }
  return v.to_json();
}

SqlResult<Numeric> mul_noting(const Numeric& a, const Numeric& b) {
  // Left unset here and read only after `r` has proved a success.
  bool rounded;
  auto r = a.mul(b, rounded);
  if (r && rounded) ConversionNotes::add_rounded_product(a, b, *r);
  return r;
}

SqlResult<Numeric> div_noting(const Numeric& a, const Numeric& b) {
  bool short_of_digits;
  auto r = a.div(b, short_of_digits);
  if (r && short_of_digits) ConversionNotes::add_short_quotient(a, b, *r);
  return r;
}

}  // namespace tarvik::values
