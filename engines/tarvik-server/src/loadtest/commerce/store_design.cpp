/*
 * Picks the store design for a commerce run, from an AI service or from the built-in catalogue.
 * With service settings, a theme is drawn, written into the prompt and sent once, and the parsed
 * answer goes back unchecked, since setup_commerce later reads it member by member with defaults.
 * Only an unrecoverable service error reaches the caller as an error.
 */
#include "loadtest/commerce/store_design.hpp"

#include "loadtest/ai_client.hpp"
#include "loadtest/commerce/store_setup.hpp"
#include "loadtest/load_run.hpp"

namespace tarvik::server::commerce {

// The member names in this shape are the ones setup_commerce looks up, so renaming one here makes
// that part of the store fall back to its default.
std::string store_prompt(std::string_view theme) {
  return "Invent a realistic online marketplace for a database load test, selling " + std::string(theme) +
         ". Answer with JSON exactly in this shape:\n"
         "{\"store\":\"Store name\",\"regions\":[\"3 to 4 short region names, one word each\"],\n"
         " \"categories\":[{\"name\":\"Category\",\"children\":[\"2 to 4 subcategories\"]}],\n"
         " \"products\":[{\"name\":\"Product\",\"category\":\"one of the subcategories\",\"description\":\"20 to 35 "
         "words a shopper would read\",\"price\":49.90,\"tax_rate\":0.18}],\n"
         " \"warehouses\":[\"4 to 6 warehouse names with their city\"],\"suppliers\":[\"6 to 10 supplier "
         "companies\"],\"carriers\":[\"3 to 5 delivery carriers\"],\n"
         " \"coupons\":[{\"code\":\"SPRING10\",\"percent\":10}],\"customers\":[\"40 realistic customer names\"],"
         "\"cities\":[\"10 cities\"]}\n"
         "Give 5 to 7 categories and 45 to 60 products with varied prices. Coupons: 4 to 6, percent 5 to 30.";
}

std::expected<json::JsonValue, std::string> obtain_store_design(LoadRun& run, const std::optional<AiService>& ai,
                                                                const AgentTrust& trust) {
  if (!ai) return seed_catalogue();
  const std::string prompt = store_prompt(store_themes[random_below(store_themes.size())]);
  auto designed = design_with_ai(run, ai->url, ai->key, ai->model, prompt, trust);
  if (designed) return std::move(*designed);
  // This test must precede the fallback below, or a refusal would be hidden behind the built-in
  // store.
  if (!designed.error().recoverable) return std::unexpected("the AI provider refused: " + designed.error().message);
  run.log("warn", "ai", "AI catalog failed (" + designed.error().message + "); using the built-in store");
  return seed_catalogue();
}

}  // namespace tarvik::server::commerce
