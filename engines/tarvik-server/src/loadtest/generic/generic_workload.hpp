#pragma once

// The generic business workload: a few invented businesses (each three related tables with a
// totals trigger and row-level security, a search index, an event stream, documents in a
// shared bucket and a leaderboard in the cache) and worker threads that read and write them
// through the server's own HTTP API, checking as they go that the engines keep their promises.
//
// The shared collections live in the run's WorkloadContext, each under its own mutex, held for
// a few field accesses, never across a request and never together with another one or with
// the run's statistics lock.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loadtest/generic/business.hpp"
#include "loadtest/load_run.hpp"
#include "loadtest/workload_context.hpp"
#include "tarvik-json/value.hpp"

namespace tarvik::server {

struct PreparedRun;

using Outcome = std::expected<JsonValue, std::string>;

// The outside AI service of a run that has a key for it.
struct AiConfig {
  std::string url;
  std::string model;
  std::string key;
};

inline constexpr std::size_t live_business_limit = 3;
inline constexpr std::size_t record_pool_limit = 5000;
inline constexpr std::size_t record_pool_trim = 1000;
inline constexpr std::size_t stored_document_limit = 2000;
inline constexpr std::size_t note_pool_limit = 3000;

// One generic run: the run's state, the workers' shared context and what the driver needs.
struct GenericWorkload {
  std::shared_ptr<LoadRun> run;
  std::shared_ptr<WorkloadContext> ctx;
  std::filesystem::path data_dir;
  Intensity intensity = Intensity::light;
  // Records being created, over all businesses: begun as a worker opens the record's
  // transaction, ended once its commit or rollback answered (a commit that never answered
  // stays begun, since it may still land). Between two readings a record count can have grown
  // by at most the creations ended after the first and begun before the second.
  std::atomic<std::uint64_t> creates_begun{0};
  std::atomic<std::uint64_t> creates_ended{0};

  // Copies of the live businesses, oldest first.
  std::vector<Business> live_businesses() const;
  bool is_live(std::uint64_t number) const;
};

// One thread's connection to the server's own API, with the run's key.
class GenericClient {
 public:
  explicit GenericClient(const GenericWorkload& w);
  ~GenericClient();
  GenericClient(const GenericClient&) = delete;
  GenericClient& operator=(const GenericClient&) = delete;

  // A path from "/", with another credential than the run's key when one is given.
  Outcome request(std::string_view method, std::string_view path, const JsonValue* body,
                  std::optional<std::string_view> credential = std::nullopt);
  // A path of the database "loadtest".
  Outcome db(std::string_view method, std::string_view path, const JsonValue* body = nullptr);
  Outcome query(std::string_view sql);
  Outcome transaction(const std::vector<std::string>& statements);
  Outcome tx_query(std::string_view tx, std::string_view sql);
  // Stores a document in the bucket and counts the call under "cobbrenn".
  std::expected<void, std::string> put_document(std::string_view key, std::string_view bytes);
  // The bytes of a stored document; "HTTP {status}" when the server refuses.
  std::expected<std::string, std::string> get_document(std::string_view key);
  // Forwards the run log's newer entries into the stream "loadtest-log".
  void ship_log(std::uint64_t& position);

 private:
  const GenericWorkload& w_;
  std::unique_ptr<HttpAgent> agent_;
};

// Design a new business and make it live; at most three stay live, the oldest is retired.
std::expected<void, std::string> design_business(GenericWorkload& w, const std::optional<AiConfig>& ai);
// Removes the business's tables, index, stream, leaderboard and known records. The business
// must already be out of the live list. Every failure inside is ignored.
void retire_business(GenericWorkload& w, GenericClient& c, const Business& b);
// Refreshes the pool of staff notes with texts from the AI service.
std::expected<void, std::string> write_ai_notes(GenericWorkload& w, const std::optional<AiConfig>& ai);

// The request text that asks the AI for a business, and the sector of a draw.
std::string design_prompt();
std::string_view design_sector(std::uint64_t draw);

// A failed AI call: refused (the provider answered 401 or 402) or ordinary.
struct AiFailure {
  std::string text;
  bool refused = false;
};
std::expected<JsonValue, AiFailure> ask_ai(GenericWorkload& w, const AiConfig& ai, const std::string& request);

// One step of a worker, and the three actions that carry a record through every engine.
void generic_worker_step(GenericWorkload& w, GenericClient& c);
std::expected<void, std::string> create_business_record(GenericWorkload& w, GenericClient& c, const Business& b);
std::expected<void, std::string> check_record_delete(GenericWorkload& w, GenericClient& c, const Business& b);
std::expected<void, std::string> check_business_document(GenericWorkload& w, GenericClient& c);
// A tenant's token sees only its tenant's records, and no more of them than there are.
std::expected<void, std::string> tenant_isolation_check(GenericWorkload& w, GenericClient& c, const Business& b);

// A line's price: the draw (0..999) places it between the business's prices, in cents
// rounded half away from zero.
double line_price(const Business& b, std::uint64_t draw);

// The first value of the first row of a query answer as a whole number.
std::optional<std::int64_t> first_int(const JsonValue& answer);
// A value that is a JSON number or a text holding one.
std::optional<double> number_of(const JsonValue* v);

// The driver: runs the workload until it is stopped or cannot go on; gives why it ended.
std::string run_generic_workload_on(const std::shared_ptr<GenericWorkload>& w);

}  // namespace tarvik::server
