#pragma once

// Decoding stored rows into a list kept by the caller, for readers of many rows: the list's
// room is kept from one row to the next.

#include <string_view>
#include <vector>

#include "tarvik-values/value.hpp"

namespace tarvik::values {

// The values of the stored row `bytes` (see decode_row) into `out`, which is cleared first.
// With `wanted`, the values at places it marks false may be left null without being read, for
// a reader that reads only some columns.
JsonResult<void> decode_row_into(std::string_view bytes, std::vector<Value>& out,
                                 const std::vector<bool>* wanted = nullptr);

}  // namespace tarvik::values
