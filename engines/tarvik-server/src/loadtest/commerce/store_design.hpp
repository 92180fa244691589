#pragma once

// Where a commerce run's store comes from: the AI service designs one around a drawn theme
// when the run has its settings, and the built-in catalogue serves otherwise, or whenever the
// service fails in a way that lets the run go on.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "loadtest/http_agent.hpp"
#include "tarvik-json/value.hpp"

namespace tarvik::server {
class LoadRun;
}

namespace tarvik::server::commerce {

struct AiService {
  std::string url;
  std::string model;
  std::string key;
};

inline constexpr std::array<std::string_view, 20> store_themes = {
    "home appliances", "outdoor and camping gear", "books and stationery", "musical instruments",
    "handmade crafts", "baby products",  "sports equipment", "kitchenware", "gardening supplies",
    "pet supplies", "office furniture", "photography gear", "beauty products", "bicycles and parts",
    "toys and games", "specialty foods", "electronics accessories", "art supplies", "fitness equipment",
    "home textiles"};

// The design request for a store selling the theme's goods.
std::string store_prompt(std::string_view theme);

// The run's store design: without a service the built-in one; with one, its answer, or the
// built-in one after a warning when the call failed but may be retried another time. The error
// (the service refused the key or the payment) ends the run before anything is created.
std::expected<json::JsonValue, std::string> obtain_store_design(LoadRun& run, const std::optional<AiService>& ai,
                                                                const AgentTrust& trust = {});

}  // namespace tarvik::server::commerce
