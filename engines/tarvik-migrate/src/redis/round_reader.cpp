/*
 * Connects a scanning thread, reading threads and the caller of next() through one mutex and one
 * condition variable. A round gets its number from walked_, waits in found_ for a reader, and
 * lands in ready_ under that number until taken_ reaches it. With a single source the walk fills
 * ready_ itself.
 */
#include "redis/round_reader.hpp"

namespace tarvik::inline migrate {
namespace {

// Rounds walked but not yet handed out: what the readers may work on ahead of the writer.
constexpr std::size_t kAhead = 6;

}  // namespace

RoundReader::RoundReader(std::vector<SourceDatabase> sources, ScanState from, const std::atomic<bool>& cancel)
    : sources_(std::move(sources)), scan_(std::move(from)), cancel_(cancel) {
  threads_.emplace_back([this] { walk(); });
  // Each thread keeps a reference into sources_, so that vector must not be resized from here on.
  for (std::size_t i = 1; i < sources_.size(); ++i) threads_.emplace_back([this, i] { read(sources_[i]); });
}

RoundReader::~RoundReader() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void RoundReader::fail(std::string failure) {
  std::lock_guard lock(mutex_);
  if (!failure_) failure_ = std::move(failure);
  walk_ended_ = true;
  changed_.notify_all();
}

void RoundReader::walk() {
  SourceDatabase& source = sources_.front();
  const bool alone = sources_.size() == 1;
  while (!scan_.done) {
    {
      std::unique_lock lock(mutex_);
      // With taken_ at 2 the walk waits once walked_ is 8; the next round handed out lets it go
      // on.
      changed_.wait(lock, [&] { return stop_ || failure_ || walked_ - taken_ < kAhead; });
      if (stop_ || failure_) return;
    }
    // A cancel is no failure: rounds already walked are still read and handed out before next()
    // gives nothing.
    if (cancel_) break;
    auto keys = source.scan_step(scan_);
    if (!keys) return fail(keys.error());
    if (alone) {
      auto dumps = source.dump_batch(*keys);
      if (!dumps) return fail(dumps.error());
      std::lock_guard lock(mutex_);
      ready_.emplace(walked_++, ReadRound{std::move(*keys), std::move(*dumps), scan_});
    } else {
      std::lock_guard lock(mutex_);
      found_.push_back({walked_++, std::move(*keys), scan_});
    }
    changed_.notify_all();
  }
  std::lock_guard lock(mutex_);
  walk_ended_ = true;
  changed_.notify_all();
}

void RoundReader::read(SourceDatabase& source) {
  for (;;) {
    Found f;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || failure_ || !found_.empty() || walk_ended_; });
      // An empty queue here means the walk has ended, so readers drain found_ before they leave.
      if (stop_ || failure_ || found_.empty()) return;
      f = std::move(found_.front());
      found_.pop_front();
    }
    auto dumps = source.dump_batch(f.keys);
    if (!dumps) return fail(dumps.error());
    std::lock_guard lock(mutex_);
    ready_.emplace(f.seq, ReadRound{std::move(f.keys), std::move(*dumps), f.after});
    changed_.notify_all();
  }
}

std::expected<std::optional<ReadRound>, std::string> RoundReader::next() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return failure_ || ready_.contains(taken_) || (walk_ended_ && taken_ == walked_); });
  // A failure comes before rounds that are ready but not yet taken.
  if (failure_) return std::unexpected(*failure_);
  auto it = ready_.find(taken_);
  if (it == ready_.end()) return std::nullopt;
  ReadRound r = std::move(it->second);
  ready_.erase(it);
  ++taken_;
  changed_.notify_all();
  return r;
}

}  // namespace tarvik::migrate
