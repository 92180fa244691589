#include "graph_distance.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

// Lanes of 32 bytes never cross a call, so the warning that their passing differs between
// targets does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tarvik::core {

namespace {

using Lanes = float __attribute__((vector_size(32)));
using Bits = std::uint32_t __attribute__((vector_size(32)));
constexpr std::size_t kLanes = sizeof(Lanes) / sizeof(float);

// No function takes or gives lanes: a 32-byte vector passed between code built for different
// targets is not passed the same way (and some compilers refuse it outright), so each clone
// loads, adds and sums its lanes in its own body.
#define TARVIK_LOAD(v, p) std::memcpy(&(v), (p), sizeof(Lanes))

// A clone is chosen by a resolver that runs while the program is loaded, before the thread
// sanitizer's runtime is up, which crashes it; a build under that sanitizer keeps the default.
#if defined(__SANITIZE_THREAD__)
#define TARVIK_CLONES
#else
#define TARVIK_CLONES [[gnu::target_clones("avx2", "default")]]
#endif

// Two sets of lanes, so that consecutive adds do not wait on each other; the tail is summed
// one component at a time.
TARVIK_CLONES float squared_l2(const float* a, const float* b, std::size_t n) {
  Lanes s0{}, s1{}, x0, y0, x1, y1;
  std::size_t i = 0;
  for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
    TARVIK_LOAD(x0, a + i);
    TARVIK_LOAD(y0, b + i);
    TARVIK_LOAD(x1, a + i + kLanes);
    TARVIK_LOAD(y1, b + i + kLanes);
    Lanes d0 = x0 - y0, d1 = x1 - y1;
    s0 += d0 * d0;
    s1 += d1 * d1;
  }
  s0 += s1;
  float sum = 0;
  for (std::size_t k = 0; k < kLanes; ++k) sum += s0[k];
  for (; i < n; ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return sum;
}

TARVIK_CLONES float dot(const float* a, const float* b, std::size_t n) {
  Lanes s0{}, s1{}, x0, y0, x1, y1;
  std::size_t i = 0;
  for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
    TARVIK_LOAD(x0, a + i);
    TARVIK_LOAD(y0, b + i);
    TARVIK_LOAD(x1, a + i + kLanes);
    TARVIK_LOAD(y1, b + i + kLanes);
    s0 += x0 * y0;
    s1 += x1 * y1;
  }
  s0 += s1;
  float sum = 0;
  for (std::size_t k = 0; k < kLanes; ++k) sum += s0[k];
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

TARVIK_CLONES float manhattan(const float* a, const float* b, std::size_t n) {
  Lanes s0{}, s1{}, x0, y0, x1, y1;
  std::size_t i = 0;
  for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
    TARVIK_LOAD(x0, a + i);
    TARVIK_LOAD(y0, b + i);
    TARVIK_LOAD(x1, a + i + kLanes);
    TARVIK_LOAD(y1, b + i + kLanes);
    s0 += reinterpret_cast<Lanes>(reinterpret_cast<Bits>(x0 - y0) & 0x7fffffffu);
    s1 += reinterpret_cast<Lanes>(reinterpret_cast<Bits>(x1 - y1) & 0x7fffffffu);
  }
  s0 += s1;
  float sum = 0;
  for (std::size_t k = 0; k < kLanes; ++k) sum += s0[k];
  for (; i < n; ++i) sum += std::fabs(a[i] - b[i]);
  return sum;
}

#undef TARVIK_LOAD
#undef TARVIK_CLONES

// Single precision holds the squares and products of components near 1 with room to spare,
// but not those of components beyond about 1e19 or below 1e-19, which are valid vector
// elements too: their sums overflow to infinity or underflow to zero, every node then looks
// equally far, and the graph leads nowhere. Such a pair is measured in double precision.
constexpr float kSmallest = 1e-30f;

bool single_holds(float d) { return std::isfinite(d) && std::fabs(d) >= kSmallest; }

double precise(values::Metric metric, std::span<const float> a, std::span<const float> b) {
  double d = values::vector_distance(metric, a, b);
  return metric == values::Metric::L2 ? d * d : d;
}

}  // namespace

double graph_distance(values::Metric metric, std::span<const float> a, std::span<const float> b) {
  std::size_t n = std::min(a.size(), b.size());
  switch (metric) {
    case values::Metric::L2: {
      float d = squared_l2(a.data(), b.data(), n);
      return single_holds(d) ? d : precise(metric, a, b);
    }
    case values::Metric::InnerProduct: {
      float d = -dot(a.data(), b.data(), n);
      return single_holds(d) ? d : precise(metric, a, b);
    }
    case values::Metric::Cosine: {
      // As the exact distance: the norms cover every component, the product the common ones.
      float na = dot(a.data(), a.data(), a.size()), nb = dot(b.data(), b.data(), b.size());
      if (b.empty()) return std::numeric_limits<double>::quiet_NaN();
      // The product of the two squared norms must stay within single precision as well; a
      // zero norm (NaN) is told from one that only underflowed there.
      if (!(na >= 1e-18f && na <= 1e18f && nb >= 1e-18f && nb <= 1e18f)) return precise(metric, a, b);
      float c = dot(a.data(), b.data(), n) / std::sqrt(na * nb);
      return 1 - std::clamp(c, -1.0f, 1.0f);
    }
    case values::Metric::L1: {
      float d = manhattan(a.data(), b.data(), n);
      return std::isfinite(d) ? d : precise(metric, a, b);
    }
  }
  return 0;
}

}  // namespace tarvik::core
