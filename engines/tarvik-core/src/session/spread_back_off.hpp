#pragma once

// The wait before a spread transaction runs again after a collision.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

#include "tarvik-storage/value_cipher.hpp"

namespace tarvik::core {

// Spreads retries: 0.5 ms doubling up to 32 ms, plus up to 1 ms of noise.
inline void back_off(int attempt) {
  std::uint16_t r = 0;
  random_bytes(&r, sizeof r);
  const auto micros = (r % 1000) + 500u * (1u << std::min(attempt, 6));
  std::this_thread::sleep_for(std::chrono::microseconds(micros));
}

}  // namespace tarvik::core
