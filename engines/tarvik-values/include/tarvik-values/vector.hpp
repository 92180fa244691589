#pragma once

// Vectors of 32-bit floats for similarity search: text forms, dimension checks, metrics and
// element-wise arithmetic. Sums run in element order in 64-bit arithmetic.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik-json/record.hpp"
#include "tarvik-values/sql_error.hpp"
#include "tarvik-values/value.hpp"

namespace tarvik::inline values {

inline constexpr std::size_t kMaxVectorDims = 16000;

enum class Metric : std::uint8_t { L2, InnerProduct, Cosine, L1 };

}  // namespace tarvik::values

namespace tarvik::json {
template <>
struct JsonEnum<Metric> {
  static constexpr std::array<std::string_view, 4> names = {"l2", "inner_product", "cosine", "l1"};
};
}  // namespace tarvik::json

namespace tarvik::inline values {

SqlResult<std::vector<float>> parse_vector(std::string_view text);
// One element: decimal float text or inf/infinity/nan in any case, to the nearest float.
std::optional<float> parse_vector_element(std::string_view text);
std::string format_vector(std::span<const float> v);
SqlResult<void> check_vector_dims(std::size_t n);

double vector_distance(Metric metric, std::span<const float> a, std::span<const float> b);

enum class VectorOp : std::uint8_t { Add, Sub, Mul };
SqlResult<Value> vector_arith(VectorOp op, const Value& left, const Value& right);

// <-> (L2), <#> (negated inner product), <=> (cosine), <+> (L1).
SqlResult<Value> vector_distance_op(Metric metric, const Value& left, const Value& right);

enum class VectorFunction : std::uint8_t {
  L2Distance, InnerProduct, CosineDistance, L1Distance, Dims, Norm, L2Normalize, Subvector
};
SqlResult<Value> vector_function(VectorFunction f, std::span<const Value> args);

}  // namespace tarvik::values
