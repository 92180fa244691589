#include "loadtest/notifier_output.hpp"

#include <algorithm>
#include <cstddef>

#include "loadtest/load_client.hpp"
#include "loadtest/load_run.hpp"
#include "loadtest/stream_batch.hpp"

namespace tarvik::server {

bool write_and_publish_notifications(LoadClient& client, LoadRun& run, const std::vector<std::string>& inserts,
                                     std::map<std::string, json::JsonValue::Array>& per_channel,
                                     const std::function<std::string(const std::string&)>& stream_of) {
  // Short transactions: a batch's rows never hold the database's writer for long.
  constexpr std::size_t kPart = 90;
  for (std::size_t at = 0; at < inserts.size(); at += kPart) {
    const std::vector<std::string> part(inserts.begin() + static_cast<std::ptrdiff_t>(at),
                                        inserts.begin() + static_cast<std::ptrdiff_t>(std::min(inserts.size(), at + kPart)));
    if (auto done = client.transaction_with_retry(part); !done) {
      run.log("error", "orrindel", "notifier: writing notifications failed: " + done.error());
      return false;
    }
  }
  bool published = true;
  for (auto& [channel, records] : per_channel) {
    const std::string notify = stream_of(channel);
    if (auto sent = client.db_request("POST", "streams/" + notify, stream_batch::records_body(std::move(records))); !sent) {
      run.log("error", "orrindel", "notifier: publishing to " + notify + " failed: " + sent.error());
      published = false;
    }
  }
  return published;
}

}  // namespace tarvik::server
