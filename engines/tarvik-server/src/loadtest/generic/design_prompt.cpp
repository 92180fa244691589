/*
 * Holds the texts that ask the AI service for a business: a list of trades to draw from and a
 * fixed prompt that shows the JSON shape. design_business joins the two into a request, and
 * business_catalogue reads the answer, so the keys in the example and the keys looked up there
 * must stay the same.
 */
#include <array>

#include "loadtest/generic/generic_workload.hpp"

namespace tarvik::server {

namespace {

// The length must be changed together with the list: with fewer than 40 entries the array would
// end in empty texts, which design_sector could then return.
constexpr std::array<std::string_view, 40> sectors = {
    "veterinary clinics", "solar panel installation", "school bus operations", "dental practices",
    "craft brewery", "textile exports", "hospital pharmacy", "tea estates", "co-working spaces",
    "film equipment rental", "organic farm co-operative", "car rental", "wedding planning",
    "aquarium supplies", "ambulance services", "language schools", "bicycle courier", "printing press",
    "ceramics studio", "data-centre colocation", "museum ticketing", "elevator maintenance", "seed bank",
    "boat charters", "recycling plant", "music festival", "telecom tower maintenance", "bakery chain",
    "physiotherapy", "warehouse robotics", "furniture workshop", "pet grooming", "event security",
    "rice mills", "airport catering", "laboratory testing", "public library network",
    "electric scooter sharing", "handloom weavers", "mountain trekking agency"};

}  // namespace

// The remainder keeps the index inside the list: a draw of 83 gives 83 % 40 = 3, "dental
// practices".
std::string_view design_sector(std::uint64_t draw) { return sectors[draw % sectors.size()]; }

// The amounts asked for fit business_catalogue, which keeps at most five tenants and six statuses.
// A key left out of the answer takes a default without an error.
std::string design_prompt() {
  return "Invent a realistic, specific business (not a coffee shop) for a database load test. Answer with JSON exactly like:\n"
         "{\"business\":\"Brahmaputra Frostline Logistics\",\"tenants\":[\"guwahati\",\"shillong\",\"tezpur\"],\n"
         " \"parent\":{\"table\":\"shippers\",\"label_column\":\"company_name\"},\n"
         " \"record\":{\"table\":\"consignments\",\"amount_column\":\"invoice_total\",\"text_column\":\"handling_notes\","
         "\"statuses\":[\"booked\",\"picked_up\",\"in_transit\",\"delivered\",\"cancelled\"]},\n"
         " \"line\":{\"table\":\"consignment_items\",\"item_column\":\"product\",\"items\":[\"frozen fish\",\"vaccines\","
         "\"dairy\",\"flowers\",\"chocolate\",\"ice cream\",\"insulin\",\"berries\"],\"min_price\":20,\"max_price\":4000},\n"
         " \"names\":[\"20 realistic customer or company names\"],\n"
         " \"cities\":[\"8 cities\"],\n"
         " \"phrases\":[\"25 short, realistic notes a member of staff would write on a record, each different, 6 to 20 words\"]}\n"
         "Use snake_case table and column names. Give 3 to 5 tenants (branches or regions), 4 to 6 statuses in the order they "
         "happen, 8 to 15 items.\n"
         "The example only shows the shape: never reuse its business, tables or words.";
}

}  // namespace tarvik::server
