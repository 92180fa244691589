#include "tarvik-server/wire/bind_params.hpp"

#include <bit>
#include <limits>
#include <optional>
#include <string_view>

#include "tarvik-values/conversion_notes.hpp"
#include "tarvik-values/datetime.hpp"
#include "tarvik-server/wire/frontend.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::server {

namespace {

using values::SqlError;
using values::SqlResult;
using values::Value;

// A text parameter as sent; bytes that are not UTF-8 are refused, never stored otherwise.
SqlResult<Value> text_param(std::string_view bytes) {
  if (auto refusal = pg_utf8_refusal(bytes)) return std::unexpected(SqlError{kCharacterNotInRepertoire, std::move(*refusal)});
  return Value::text(std::string(bytes));
}

// The binary forms count from 2000-01-01; values here count from 1970-01-01.
constexpr std::int64_t kEpochShiftDays = 10957;
constexpr std::int64_t kEpochShiftMicros = kEpochShiftDays * values::kMicrosPerDay;

std::uint64_t be_unsigned(std::string_view b) {
  std::uint64_t v = 0;
  for (char c : b) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

SqlError unsupported() {
  return SqlError::make(sqlstate::feature_not_supported, "binary parameters of this type are not supported; send them as text");
}

// Without a type the bytes could be any value of their length, and none is guessed.
SqlError untyped(std::size_t position) {
  return SqlError::make(sqlstate::feature_not_supported,
                        "binary parameter $" + std::to_string(position + 1) +
                            " has no type: declare its type in Parse, describe the statement first, or send it as text");
}

SqlError bad_format(std::size_t position) {
  return SqlError::make(sqlstate::invalid_binary_representation, "incorrect binary data format in bind parameter " + std::to_string(position + 1));
}

SqlResult<Value> decode_binary(std::string_view b, std::size_t position, std::uint32_t type) {
  auto need = [&](std::size_t size) -> SqlResult<std::uint64_t> {
    if (b.size() != size) return std::unexpected(bad_format(position));
    return be_unsigned(b);
  };
  switch (type) {
    case pg_oid::kBool: return Value::boolean(TARVIK_TRY(need(1)) != 0);
    case pg_oid::kInt2: return Value::integer(static_cast<std::int16_t>(TARVIK_TRY(need(2))));
    case pg_oid::kInt4: return Value::integer(static_cast<std::int32_t>(TARVIK_TRY(need(4))));
    case pg_oid::kInt8: return Value::integer(static_cast<std::int64_t>(TARVIK_TRY(need(8))));
    case pg_oid::kFloat4:
      return Value::real(std::bit_cast<float>(static_cast<std::uint32_t>(TARVIK_TRY(need(4)))));
    case pg_oid::kFloat8: return Value::real(std::bit_cast<double>(TARVIK_TRY(need(8))));
    case pg_oid::kDate: {
      const std::int64_t days = static_cast<std::int32_t>(TARVIK_TRY(need(4))) + kEpochShiftDays;
      // The infinite dates (the extreme int32 values) have no calendar form here either.
      if (!values::days_in_calendar(days) || days > std::numeric_limits<std::int32_t>::max() ||
          days < std::numeric_limits<std::int32_t>::min())
        return std::unexpected(SqlError::make(sqlstate::datetime_field_overflow, "date out of range"));
      return Value::date(static_cast<std::int32_t>(days));
    }
    case pg_oid::kTimestamp:
    case pg_oid::kTimestamptz: {
      const auto since_2000 = static_cast<std::int64_t>(TARVIK_TRY(need(8)));
      std::int64_t micros = 0;
      if (__builtin_add_overflow(since_2000, kEpochShiftMicros, &micros) ||
          !values::days_in_calendar(values::timestamp_to_date(micros)))
        return std::unexpected(SqlError::timestamp_out_of_range());
      return Value::timestamp(micros);
    }
    case pg_oid::kText:
    case pg_oid::kVarchar:
    case pg_oid::kBpchar: return text_param(b);
    case pg_oid::kUnspecified: return std::unexpected(untyped(position));
    default: return std::unexpected(unsupported());
  }
}

}  // namespace

SqlResult<Value> pg_decode_binary_param(const RawParam& raw, std::size_t position, std::span<const std::uint16_t> formats,
                                        std::span<const std::uint32_t> declared_types) {
  if (!raw) return Value::null();
  const bool binary = !formats.empty() && (position < formats.size() ? formats[position] : formats[0]) != 0;
  const std::uint32_t type = position < declared_types.size() ? declared_types[position] : pg_oid::kUnspecified;
  if (binary) return decode_binary(*raw, position, type);
  Value text = TARVIK_TRY(text_param(*raw));
  // A value sent as text under a declared type is of that type, as its binary form would be:
  // drivers send a decimal so, having no fixed binary width, and JDBC sends booleans so, and
  // every number when binary transfer is off. Kept as text, it answered as one (SELECT $1) and
  // compared as one, so that $1 < $2 with 9 and 10 was false.
  switch (type) {
    case pg_oid::kBool: return text.cast(values::DataType::Bool);
    case pg_oid::kInt2:
    case pg_oid::kInt4:
    case pg_oid::kInt8: return text.cast(values::DataType::Int);
    case pg_oid::kFloat4:
    case pg_oid::kFloat8: return text.cast(values::DataType::Float);
    case pg_oid::kNumeric: return text.cast(values::DataType::Numeric);
    default: return text;
  }
}

SqlResult<std::vector<Value>> pg_decode_bind_params(std::span<const RawParam> values,
                                                    std::span<const std::uint16_t> formats,
                                                    std::span<const std::uint32_t> declared_types,
                                                    std::vector<std::string>* notes) {
  std::vector<Value> out;
  out.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The conversion notes what it rounds only inside a scope; the statement's own scope is
    // not open yet while Bind reads its values.
    std::optional<ConversionNotes> converted;
    if (notes) converted.emplace();
    out.push_back(TARVIK_TRY(pg_decode_binary_param(values[i], i, formats, declared_types)));
    if (converted)
      for (const auto& n : converted->notes()) notes->push_back("the parameter $" + std::to_string(i + 1) + ": " + n);
  }
  return out;
}

}  // namespace tarvik::server
