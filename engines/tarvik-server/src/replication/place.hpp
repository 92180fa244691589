#pragma once

// A replica's position: the primary's run and the LSN last applied from it (or the LSN of the
// snapshot last installed), kept in DATA/replication/place.json so that a restarted replica
// goes on where it stopped. An empty run has no position: the primary answers it with a resync.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "tarvik-json/record.hpp"

namespace tarvik::server {

struct Place {
  std::string run;
  std::uint64_t lsn = 0;

  static const json::JsonRecord<Place>& json_record();
};

std::filesystem::path place_path(const std::filesystem::path& data);
// Written through "place.tmp" and a rename; the first I/O error, which callers ignore.
std::error_code save_place(const std::filesystem::path& data, const std::string& run, std::uint64_t lsn);
// Leaves a directory that has followed a primary with no position, on the device, so that its
// next start as a replica copies the primary afresh; a directory without the file keeps none.
// The first I/O error.
std::error_code forget_place(const std::filesystem::path& data);
// None when the file is missing or unreadable.
std::optional<Place> load_place(const std::filesystem::path& data);

}  // namespace tarvik::server
