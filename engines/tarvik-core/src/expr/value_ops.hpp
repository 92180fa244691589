/*
 * Forwards short names to Value: one group builds values, another reads their contents, and the
 * rest ask for kind, null or text. The wrappers add no checks, so a caller settles the kind first
 * and then picks the matching reader.
 */
#pragma once

// The few value operations the expression code uses, in one place, so the evaluator reads
// as a walk over kinds rather than over the value type's spelling.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik-values/conversion_notes.hpp"
#include "tarvik-values/value.hpp"

namespace tarvik::core::ev {

// Must list the same kinds in the same order as Value::Kind, because kind() converts by number; an
// entry added or moved on one side alone would make later kinds read as their neighbours.
enum class VK : std::uint8_t { Null, Bool, Int, Float, Numeric, Text, Date, Timestamp, Json, Vector, Geometry };

inline VK kind(const Value& v) { return static_cast<VK>(v.kind()); }
inline bool is_null(const Value& v) { return v.is_null(); }

inline Value vnull() { return Value(); }
inline Value vbool(bool b) { return Value::boolean(b); }
inline Value vint(std::int64_t i) { return Value::integer(i); }
inline Value vfloat(double d) { return Value::real(d); }
inline Value vnum(Numeric n) { return Value::numeric(n); }
// Taken by value and moved on, so a caller that gives up its string avoids a copy.
inline Value vtext(std::string s) { return Value::text(std::move(s)); }
inline Value vdate(std::int32_t d) { return Value::date(d); }
inline Value vts(std::int64_t t) { return Value::timestamp(t); }
inline Value vjson(JsonValue j) { return Value::json(std::move(j)); }
inline Value vvec(std::vector<float> f) { return Value::vector(std::move(f)); }

inline bool get_bool(const Value& v) { return v.as_bool(); }
inline std::int64_t get_int(const Value& v) { return v.as_int(); }
inline double get_float(const Value& v) { return v.as_float(); }
inline const Numeric& get_num(const Value& v) { return v.as_numeric(); }
// Returns a reference, not a copy, so the Value must outlive its use.
inline const std::string& get_text(const Value& v) { return v.as_text(); }
inline std::int32_t get_date(const Value& v) { return v.as_date(); }
inline std::int64_t get_ts(const Value& v) { return v.as_timestamp(); }
inline const JsonValue& get_json(const Value& v) { return v.as_json(); }
inline const std::vector<float>& get_vec(const Value& v) { return v.as_vector(); }

inline std::string_view kind_name(const Value& v) { return v.kind_name(); }
inline std::string text_of(const Value& v) { return v.to_text(); }
inline JsonValue json_of(const Value& v) { return json_noting(v); }

}  // namespace tarvik::core::ev
