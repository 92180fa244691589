#pragma once

// The start body of a load-test run: the strictly read workload, intensity and budget, and
// the leniently read options of a commerce or social run.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "tarvik-json/value.hpp"

namespace tarvik::server {

// The three members every run reads; a member of another JSON type is an error.
struct RunStartIn {
  std::optional<std::string> intensity;
  std::optional<double> budgetUsd;
  std::optional<std::string> workload;
};
// The error is the JSON reader's description of the member and the type it wanted.
std::expected<RunStartIn, std::string> deserialize_run_options(const json::JsonValue& body);

struct LoadTestOptions {
  std::string workload = "commerce";
  std::uint64_t users = 200;
  std::uint64_t transactions = 100000;
  std::uint8_t shoppers = 70;
  std::uint8_t staff = 20;
  std::uint8_t managers = 10;
  bool realistic = true;
  std::uint64_t rampSeconds = 60;
  // {"workload","users","transactions","shoppers","staff","managers","realistic","rampSeconds"}
  std::string to_json() const;
  friend bool operator==(const LoadTestOptions&, const LoadTestOptions&) = default;
};

// The options of a "commerce" or "social" run; the error is the refusal's text.
std::expected<LoadTestOptions, std::string> parse_run_options(const json::JsonValue& body, std::string_view workload);
inline std::expected<LoadTestOptions, std::string> parse_commerce_run_options(const json::JsonValue& body) {
  return parse_run_options(body, "commerce");
}

}  // namespace tarvik::server
