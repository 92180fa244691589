#include "graph_distance.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

// Lanes of 32 bytes go only between functions inlined into one clone, so the warning that
// their passing differs between targets does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tarvik::core {

namespace {

using Lanes = float __attribute__((vector_size(32)));
constexpr std::size_t kLanes = sizeof(Lanes) / sizeof(float);

// The helpers are inlined into each target clone: a 32-byte vector passed between code built
// for different targets would not be passed the same way.
[[gnu::always_inline]] inline Lanes load(const float* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[gnu::always_inline]] inline float total(Lanes v) {
  float s = 0;
  for (std::size_t i = 0; i < kLanes; ++i) s += v[i];
  return s;
}

[[gnu::always_inline]] inline Lanes absolute(Lanes v) {
  using Bits = std::uint32_t __attribute__((vector_size(32)));
  return reinterpret_cast<Lanes>(reinterpret_cast<Bits>(v) & 0x7fffffffu);
}

// Two sets of lanes, so that consecutive adds do not wait on each other; the tail is summed
// one component at a time.
[[gnu::target_clones("avx2", "default")]] float squared_l2(const float* a, const float* b, std::size_t n) {
  Lanes s0{}, s1{};
  std::size_t i = 0;
  for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
    Lanes d0 = load(a + i) - load(b + i), d1 = load(a + i + kLanes) - load(b + i + kLanes);
    s0 += d0 * d0;
    s1 += d1 * d1;
  }
  float sum = total(s0 + s1);
  for (; i < n; ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return sum;
}

[[gnu::target_clones("avx2", "default")]] float dot(const float* a, const float* b, std::size_t n) {
  Lanes s0{}, s1{};
  std::size_t i = 0;
  for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
    s0 += load(a + i) * load(b + i);
    s1 += load(a + i + kLanes) * load(b + i + kLanes);
  }
  float sum = total(s0 + s1);
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

[[gnu::target_clones("avx2", "default")]] float manhattan(const float* a, const float* b, std::size_t n) {
  Lanes s0{}, s1{};
  std::size_t i = 0;
  for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
    s0 += absolute(load(a + i) - load(b + i));
    s1 += absolute(load(a + i + kLanes) - load(b + i + kLanes));
  }
  float sum = total(s0 + s1);
  for (; i < n; ++i) sum += std::fabs(a[i] - b[i]);
  return sum;
}

}  // namespace

float graph_distance(values::Metric metric, std::span<const float> a, std::span<const float> b) {
  std::size_t n = std::min(a.size(), b.size());
  switch (metric) {
    case values::Metric::L2: return squared_l2(a.data(), b.data(), n);
    case values::Metric::InnerProduct: return -dot(a.data(), b.data(), n);
    case values::Metric::Cosine: {
      // As the exact distance: the norms cover every component, the product the common ones.
      float na = dot(a.data(), a.data(), a.size()), nb = dot(b.data(), b.data(), b.size());
      if (b.empty() || na == 0 || nb == 0) return std::numeric_limits<float>::quiet_NaN();
      float c = dot(a.data(), b.data(), n) / std::sqrt(na * nb);
      return 1 - std::clamp(c, -1.0f, 1.0f);
    }
    case values::Metric::L1: return manhattan(a.data(), b.data(), n);
  }
  return 0;
}

}  // namespace tarvik::core
