#include "redis/round_reader.hpp"

namespace tarvik::inline migrate {
namespace {

constexpr std::size_t kAhead = 2;

}  // namespace

RoundReader::RoundReader(SourceDatabase source, ScanState from, const std::atomic<bool>& cancel)
    : source_(std::move(source)), scan_(std::move(from)), cancel_(cancel), thread_([this] { run(); }) {}

RoundReader::~RoundReader() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RoundReader::run() {
  auto finish = [&](std::optional<std::string> failure) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(failure);
    finished_ = true;
    changed_.notify_all();
  };
  while (!scan_.done) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || ready_.size() < kAhead; });
      if (stop_) return;
    }
    if (cancel_) return finish(std::nullopt);
    auto keys = source_.scan_step(scan_);
    if (!keys) return finish(keys.error());
    auto dumps = source_.dump_batch(*keys);
    if (!dumps) return finish(dumps.error());
    std::lock_guard lock(mutex_);
    ready_.push_back({std::move(*keys), std::move(*dumps), scan_});
    changed_.notify_all();
  }
  finish(std::nullopt);
}

std::expected<std::optional<ReadRound>, std::string> RoundReader::next() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !ready_.empty() || finished_; });
  if (!ready_.empty()) {
    ReadRound r = std::move(ready_.front());
    ready_.pop_front();
    changed_.notify_all();
    return r;
  }
  if (failure_) return std::unexpected(*failure_);
  return std::nullopt;
}

}  // namespace tarvik::migrate
