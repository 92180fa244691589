#include "redis/source_fence.hpp"

#include "redis/source_database.hpp"
#include "sql/runner_support.hpp"
#include "tarvik-migrate/source_io.hpp"

#include <optional>

namespace tarvik::inline migrate {
namespace {

constexpr std::chrono::seconds kLiftWait{2};

}  // namespace

std::expected<std::vector<RedisUrl>, std::string> pause_source_writes(const RedisProbe& probe) {
  auto db0 = SourceDatabase::open(probe, 0);
  if (!db0) return std::unexpected(db0.error());
  std::vector<RedisUrl> paused;
  auto& conns = db0->connections();
  for (std::size_t i = 0; i < conns.size(); ++i) {
    auto r = conns[i].query({"CLIENT", "PAUSE", "2592000000", "WRITE"});
    std::optional<std::string> failure;
    if (!r) {
      failure = r.error();
      // The pause may have taken before the answer was lost: this primary is given its writes
      // back too (an UNPAUSE of a primary that is not paused changes nothing).
      paused.push_back(probe.targets[i]);
    } else if (r->is_error())
      failure = fill("could not pause the source's writes ({}); stop the application's writes and cut over without fencing",
                     {r->text});
    if (failure) {
      // Left alone, the primaries paused so far would refuse the application's writes for
      // 30 days while the job has failed; one that could not be given its writes back is
      // named, so the operator knows to lift it by hand.
      if (const std::string trouble = lift_source_pause(paused); !trouble.empty())
        *failure += "; the source's writes may still be paused: " + trouble;
      return std::unexpected(*failure);
    }
    paused.push_back(probe.targets[i]);
  }
  return paused;
}

std::string lift_source_pause(const std::vector<RedisUrl>& paused) {
  // After a cancel, which ended the job's waits on a source that hangs, the new connections
  // here are out of its reach: they wait seconds, not the read time-out, and what they could
  // not lift is told as trouble. A source that answers at all lifts a pause in far less.
  std::optional<SourceWaitCap> cap;
  if (source_io_cancelled()) cap.emplace(kLiftWait);
  std::string trouble;
  for (const auto& target : paused) {
    auto conn = RedisConn::connect(target);
    if (!conn) {
      trouble = conn.error();
      continue;
    }
    auto r = conn->query({"CLIENT", "UNPAUSE"});
    if (!r) trouble = r.error();
    else if (r->is_error()) trouble = target.label() + ": " + r->text;
  }
  return trouble;
}

}  // namespace tarvik::migrate
