#include "tarvik-values/conversion_notes.hpp"

#include <algorithm>
#include <utility>

namespace tarvik::inline values {

namespace {
thread_local ConversionNotes* innermost = nullptr;
}  // namespace

ConversionNotes::ConversionNotes() : outer_(innermost) { innermost = this; }

ConversionNotes::~ConversionNotes() { innermost = outer_; }

bool ConversionNotes::wanted() { return innermost != nullptr; }

void ConversionNotes::add(std::string note) {
  ConversionNotes* at = innermost;
  if (!at || at->notes_.size() >= kMaxNotes) return;
  if (std::find(at->notes_.begin(), at->notes_.end(), note) != at->notes_.end()) return;
  at->notes_.push_back(std::move(note));
}

void ConversionNotes::add_rounded_text(std::string_view text, const Numeric& taken) {
  if (!wanted()) return;
  add("the text " + std::string(text) + " read as a numeric has more digits after the point than the 18 a numeric "
      "holds: it is taken as " + taken.to_text());
}

}  // namespace tarvik::values
