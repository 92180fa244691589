#pragma once

// The distances the HNSW graph is built and searched by: single precision, summed in vector
// lanes. They order nodes as the exact distance does up to rounding, which only the choice
// of neighbours and of candidates sees: the rows a query answers are measured again exactly
// by the operator that orders them. For L2 the square is kept, which orders the same. Pairs
// whose sums single precision cannot hold are measured in double precision instead.

#include <span>

#include "tarvik-values/vector.hpp"

namespace tarvik::core {

double graph_distance(values::Metric metric, std::span<const float> a, std::span<const float> b);

}  // namespace tarvik::core
