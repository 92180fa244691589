/*
 * Maps a "data" key to the second byte of its SHA-256 digest, 0 to 255, and other trees to slot 0.
 */
#include "tarvik-spread/slot_layout.hpp"

#include "tarvik-text/sha256.hpp"

namespace tarvik::spread {

std::uint8_t data_slot(std::string_view key) { return sha256_digest(key)[1]; }

std::uint8_t slot_of(std::string_view tree, std::string_view key) { return tree == "data" ? data_slot(key) : 0; }

}  // namespace tarvik::spread
