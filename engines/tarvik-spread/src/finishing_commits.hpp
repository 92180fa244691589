#pragma once

// The second phases of decided transactions while they are on their way to their members. A
// transaction is committed once its decision is durable at its primary, and its client is
// answered then: the members learn of the outcome meanwhile, each in a round trip of its own.
// Until a member has, its prepared entry holds the transaction's rows there (reads of them wait
// for it), and a later commit that asked that member to vote would be refused for nothing; so a
// commit first waits for the outcomes already on their way to the members it will ask. The
// wait is for those sent before it only, however many are sent meanwhile.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "tarvik-storage/shard.hpp"

namespace tarvik::spread {

class FinishingCommits {
  struct Sending;

 public:
  // An outcome that is not decided yet but will go to its members: later commits to them wait
  // for it as for one on its way. It ends with the sending started in its place, or, when it
  // goes away first, with nothing to send.
  class Pending {
   public:
    Pending(Pending&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), at_(o.at_) {}
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    Pending& operator=(Pending&&) = delete;
    ~Pending();
    // As start, in this one's place; `members` are those `send` tells.
    void send(std::vector<MemberId> members, std::function<void()> send) &&;

   private:
    friend class FinishingCommits;
    Pending(FinishingCommits* owner, std::list<Sending>::iterator at) : owner_(owner), at_(at) {}
    FinishingCommits* owner_;
    std::list<Sending>::iterator at_;
  };

  static FinishingCommits& instance();

  FinishingCommits() = default;
  FinishingCommits(const FinishingCommits&) = delete;
  FinishingCommits& operator=(const FinishingCommits&) = delete;
  // Waits for every outcome still on its way.
  ~FinishingCommits();

  // Runs `send` on a thread of its own (on this one when no thread can be had); `members` are
  // those it tells.
  void start(std::vector<MemberId> members, std::function<void()> send);
  Pending reserve(std::vector<MemberId> members);
  // Returns true once every outcome started before this call to any of `members` has been
  // sent; false as soon as `stop` is stopped or `deadline` passes first, the caller's
  // statement being cancelled or out of time while an outcome is held up by a member that
  // does not answer.
  bool wait_for(const std::vector<MemberId>& members, std::stop_token stop = {},
                std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // Returns once every outcome started before this call has been sent.
  void wait_all();

 private:
  struct Sending {
    std::uint64_t ticket = 0;
    std::vector<MemberId> members;
    bool done = false;
    bool stored = false;  // `run` is in place (or was never needed): the entry may be reaped
    std::future<void> run;
  };
  void reap_locked(std::list<Sending>& ended);
  std::list<Sending>::iterator open(std::vector<MemberId> members);
  void launch(std::list<Sending>::iterator at, std::function<void()> send);
  template <class Pred>
  bool wait_until_none(Pred touches, std::stop_token stop,
                       std::optional<std::chrono::steady_clock::time_point> deadline);

  std::mutex mu_;
  std::condition_variable_any ended_;
  std::uint64_t next_ticket_ = 0;
  std::list<Sending> sending_;
};

}  // namespace tarvik::spread
