#include "finishing_commits.hpp"

#include <algorithm>
#include <system_error>

namespace tarvik::spread {

FinishingCommits& FinishingCommits::instance() {
  static FinishingCommits finishing;
  return finishing;
}

FinishingCommits::~FinishingCommits() {
  std::list<Sending> all;
  {
    std::lock_guard lock(mu_);
    all.swap(sending_);
  }
  for (auto& s : all)
    if (s.run.valid()) s.run.wait();
}

// Under `mu_`: the entries whose sending has ended leave the list; their threads are joined
// by the caller outside the lock.
void FinishingCommits::reap_locked(std::list<Sending>& ended) {
  for (auto it = sending_.begin(); it != sending_.end();) {
    auto next = std::next(it);
    if (it->done && it->stored) ended.splice(ended.end(), sending_, it);
    it = next;
  }
}

std::list<FinishingCommits::Sending>::iterator FinishingCommits::open(std::vector<MemberId> members) {
  std::lock_guard lock(mu_);
  sending_.push_back(Sending{next_ticket_++, std::move(members), false, false, {}});
  return std::prev(sending_.end());
}

void FinishingCommits::start(std::vector<MemberId> members, std::function<void()> send) {
  launch(open(std::move(members)), std::move(send));
}

FinishingCommits::Pending FinishingCommits::reserve(std::vector<MemberId> members) {
  return Pending(this, open(std::move(members)));
}

FinishingCommits::Pending::~Pending() {
  if (!owner_) return;
  {
    std::lock_guard lock(owner_->mu_);
    at_->done = true;
    at_->stored = true;
  }
  owner_->ended_.notify_all();
}

void FinishingCommits::Pending::send(std::vector<MemberId> members, std::function<void()> send) && {
  FinishingCommits* owner = std::exchange(owner_, nullptr);
  {
    std::lock_guard lock(owner->mu_);
    at_->members = std::move(members);
  }
  owner->launch(at_, std::move(send));
}

void FinishingCommits::launch(std::list<Sending>::iterator at, std::function<void()> send) {
  auto finish = [this, at, send = std::move(send)] {
    // Whatever happens to the sending, its end is marked, or later commits would wait for ever:
    // a member not told stays prepared until recovery finishes it.
    try {
      send();
    } catch (...) {
    }
    {
      std::lock_guard lock(mu_);
      at->done = true;
    }
    ended_.notify_all();
  };
  std::future<void> run;
  try {
    run = std::async(std::launch::async, finish);
  } catch (const std::system_error&) {
    finish();  // no thread to spare: sent before the commit is answered, as it was
  }
  std::list<Sending> ended;
  {
    std::lock_guard lock(mu_);
    // Not reaped meanwhile: an entry is only once its future is in place.
    at->run = std::move(run);
    at->stored = true;
    reap_locked(ended);
  }
  for (auto& s : ended)
    if (s.run.valid()) s.run.wait();
}

template <class Pred>
bool FinishingCommits::wait_until_none(Pred touches, std::stop_token stop,
                                       std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  const std::uint64_t before = next_ticket_;
  const auto none_left = [&] {
    return std::none_of(sending_.begin(), sending_.end(),
                        [&](const Sending& s) { return !s.done && s.ticket < before && touches(s); });
  };
  // The stop wakes the wait itself, so that a cancel is seen at once and not at the next end.
  if (deadline) return ended_.wait_until(lock, stop, *deadline, none_left);
  return ended_.wait(lock, stop, none_left);
}

bool FinishingCommits::wait_for(const std::vector<MemberId>& members, std::stop_token stop,
                                std::optional<std::chrono::steady_clock::time_point> deadline) {
  // A commit that asks nobody (point reads only, the most common statement) takes no lock.
  if (members.empty()) return true;
  return wait_until_none(
      [&](const Sending& s) {
        return std::any_of(s.members.begin(), s.members.end(), [&](MemberId m) {
          return std::find(members.begin(), members.end(), m) != members.end();
        });
      },
      std::move(stop), deadline);
}

void FinishingCommits::wait_all() {
  (void)wait_until_none([](const Sending&) { return true; }, {}, std::nullopt);
}

}  // namespace tarvik::spread
