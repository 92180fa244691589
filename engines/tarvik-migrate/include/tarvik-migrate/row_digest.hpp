#pragma once

// Row digests for verification: each row of either side comes down to the SHA-256 of its
// values' kinds and canonical texts, so rows are compared without being sent around whole.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "tarvik-json/value.hpp"
#include "tarvik-values/value.hpp"

namespace tarvik::inline migrate {

using RowDigest = std::array<std::uint8_t, 32>;

// For each value: its text ("i:5", "t:abc", "\0null" for NULL, ...), fed as an 8-byte
// big-endian length and the bytes. An empty row is the digest of no input.
RowDigest row_digest(std::span<const Value> row);

// JSON in one form for equal documents: numbers as floats in their shortest positional text
// (1 and 1.0 alike), object members in byte order of their names.
std::string canonical_value_text(const JsonValue& value);

// The shortest positional text that reads back as the same double: 1, 0.1, 1e16 as
// 10000000000000000; NaN, inf and -inf for the special values.
std::string shortest_float_text(double value);

}  // namespace tarvik::migrate
