#include "tarvik-spread/distributed_commit.hpp"

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <system_error>

#include "finishing_commits.hpp"
#include "tarvik-core/session/statement_interrupt.hpp"
#include "tarvik-spread/participant.hpp"
#include "tarvik-spread/prepared.hpp"
#include "tarvik-spread/shard_reader.hpp"

namespace tarvik::spread {

namespace {

Hash16 txid_bytes(TxId id) {
  const std::string k = txid_key(id);
  Hash16 h{};
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(k[i]);
  return h;
}

// A member's lists as the plan gives them, joined into lists of its own only when the plan
// names the member more than once: the lists of a large statement run to many thousands.
struct MemberWork {
  const std::vector<Check>* checks = &kNoChecks;
  const std::vector<Write>* writes = &kNoWrites;
  std::vector<Check> joined_checks;
  std::vector<Write> joined_writes;

  static inline const std::vector<Check> kNoChecks;
  static inline const std::vector<Write> kNoWrites;

  template <class T>
  static void add(const std::vector<T>*& at, std::vector<T>& joined, const std::vector<T>& more, const std::vector<T>& none) {
    if (at == &none) {
      at = &more;
      return;
    }
    if (at != &joined) {
      joined = *at;
      at = &joined;
    }
    joined.insert(joined.end(), more.begin(), more.end());
  }
  void add_checks(const std::vector<Check>& more) { add(checks, joined_checks, more, kNoChecks); }
  void add_writes(const std::vector<Write>& more) { add(writes, joined_writes, more, kNoWrites); }
};

}  // namespace

SqlResult<SpreadCommit> run_distributed_commit(const ShardReader& base, const CommitPlan& plan) {
  const auto* reader = dynamic_cast<const SpreadShardReader*>(&base);
  if (!reader) return std::unexpected(SqlError::internal("a spread commit without its routing view"));

  // Member order is ascending id; a member listed twice gets its lists joined.
  std::map<MemberId, MemberWork> work;
  bool writes_any = false;
  for (const auto& [m, checks] : plan.reads) work[m].add_checks(checks);
  for (const auto& [m, writes] : plan.writes) {
    work[m].add_writes(writes);
    writes_any = writes_any || !writes.empty();
  }

  // The outcomes of earlier transactions still on their way to these members go first. One
  // held up by a member that does not answer holds this wait until the member is given up on:
  // the statement's cancel or time limit ends it, and as nothing was asked of any member yet,
  // the commit simply did not happen.
  {
    std::vector<MemberId> asked;
    for (const auto& [m, w] : work) asked.push_back(m);
    const core::StatementInterrupt* interrupt = core::current_interrupt();
    const bool waited = interrupt ? FinishingCommits::instance().wait_for(asked, interrupt->stop_token(),
                                                                          interrupt->deadline())
                                  : FinishingCommits::instance().wait_for(asked);
    if (!waited) return std::unexpected(interrupt->stopped_before_running());
  }

  if (!writes_any) {
    for (const auto& [m, w] : work)
      if (!TARVIK_TRY(reader->spread_participant(m)->validate(*w.checks))) return SpreadCommit::Refused;
    return SpreadCommit::Committed;
  }

  if (work.size() == 1) {
    auto& [m, w] = *work.begin();
    const bool done = TARVIK_TRY(reader->spread_participant(m)->commit_one(*w.checks, *w.writes));
    return done ? SpreadCommit::Committed : SpreadCommit::Refused;
  }

  const TxId txid = random_txid();
  last_spread_transaction_id() = txid_bytes(txid);
  const MemberId primary = reader->owner("meta", "");

  std::vector<std::shared_ptr<Participant>> prepared;
  std::vector<MemberId> prepared_ids;
  auto abort_prepared = [&] {
    // Told even when the statement was cancelled: that is what ended it, and a member left
    // prepared holds its rows until the recovery finds it.
    const core::InterruptScope uncancelled(nullptr);
    for (const auto& p : prepared) (void)p->abort(txid);
  };
  // The members other than the primary are asked at once, the first on this thread: each vote
  // waits for its member's sync, and none waits for another's. The answer is that of the first
  // member in order that does not vote yes; the others that did are told to abort.
  std::vector<std::pair<std::shared_ptr<Participant>, const MemberWork*>> members;
  std::vector<MemberId> member_ids;
  // The primary, when it takes part and can, is asked last and votes, writes and decides in
  // one step: after every other member is prepared, its yes is the decision.
  std::shared_ptr<LocalParticipant> deciding;
  const MemberWork* deciding_work = nullptr;
  for (const auto& [m, w] : work) {
    auto p = reader->spread_participant(m);
    if (m == primary)
      if (auto local = std::dynamic_pointer_cast<LocalParticipant>(p)) {
        deciding = std::move(local);
        deciding_work = &w;
        continue;
      }
    members.emplace_back(std::move(p), &w);
    member_ids.push_back(m);
  }
  const auto ask = [&](std::size_t i) {
    return members[i].first->prepare(txid, primary, *members[i].second->checks, *members[i].second->writes);
  };
  // A vote asked on a thread of its own is asked on behalf of this statement: its cancel or
  // time limit ends the wait for that member as it ends this thread's.
  core::StatementInterrupt* const interrupt = core::current_interrupt();
  const auto ask_elsewhere = [&](std::size_t i) {
    const core::InterruptScope scope(interrupt);
    return ask(i);
  };
  std::vector<std::future<SqlResult<bool>>> asked;
  for (std::size_t i = 1; i < members.size(); ++i)
    try {
      asked.push_back(std::async(std::launch::async, ask_elsewhere, i));
    } catch (const std::system_error&) {
      asked.push_back(std::async(std::launch::deferred, ask, i));  // no thread to spare: in turn
    }
  std::optional<SqlResult<SpreadCommit>> outcome;
  for (std::size_t i = 0; i < members.size(); ++i) {
    auto vote = i == 0 ? ask(i) : asked[i - 1].get();
    if (vote && *vote) {
      prepared.push_back(members[i].first);
      prepared_ids.push_back(member_ids[i]);
    } else if (!outcome) {
      // A member that failed may have prepared all the same; recovery settles it from the
      // primary, which has no decision and records an abort.
      if (vote) outcome = SqlResult<SpreadCommit>(SpreadCommit::Refused);
      else outcome = SqlResult<SpreadCommit>(std::unexpected(std::move(vote.error())));
    }
  }
  if (outcome) {
    abort_prepared();
    return std::move(*outcome);
  }

  // Every other member holds its writes now. A caller that asked to let later transactions in
  // before the decision is told once the primary holds its own too; their commits to any of
  // these members wait for this one's decision as for an outcome on its way.
  std::optional<FinishingCommits::Pending> undecided;
  std::function<void()> held;
  if (plan.on_held) {
    std::vector<MemberId> touched = prepared_ids;
    if (std::find(touched.begin(), touched.end(), primary) == touched.end()) touched.push_back(primary);
    held = [&undecided, &plan, touched = std::move(touched)]() mutable {
      undecided.emplace(FinishingCommits::instance().reserve(std::move(touched)));
      plan.on_held();
    };
  }

  // The primary may have recorded the commit before the exchange or its write failed: the
  // transaction may commit later through recovery, so running it again could apply it twice.
  const auto unknown = [] { return std::unexpected(SqlError{kOutcomeUnknownState, kOutcomeUnknownMessage}); };
  SqlResult<bool> decision = false;
  if (deciding) {
    decision = deciding->commit_deciding(txid, *deciding_work->checks, *deciding_work->writes, held);
    if (!decision) return unknown();
    if (!*decision) {
      // Nothing was recorded: the others learn of the abort now, or from recovery, which finds
      // no decision and records one.
      abort_prepared();
      return SpreadCommit::Refused;
    }
  } else {
    if (held) held();
    decision = reader->spread_participant(primary)->decide(txid, true);
    if (!decision) return unknown();
  }

  // The outcome is known and durable: the client is answered while the members are told, and
  // a member that fails here stays prepared until recovery finishes it from the decision. Each
  // is told at once, the last on the sending thread: each answer is a round trip, and none
  // waits for another's.
  if (!prepared.empty()) {
    auto send = [prepared = std::move(prepared), txid, commit = *decision] {
      auto finish = [&](const std::shared_ptr<Participant>& p) {
        if (commit) (void)p->commit(txid);
        else (void)p->abort(txid);
      };
      std::vector<std::future<void>> finished;
      for (std::size_t i = 0; i + 1 < prepared.size(); ++i)
        try {
          finished.push_back(std::async(std::launch::async, [&finish, p = prepared[i]] { finish(p); }));
        } catch (const std::system_error&) {
          finish(prepared[i]);  // no thread to spare: in turn
        }
      finish(prepared.back());
      for (auto& f : finished) f.get();
    };
    if (undecided) std::move(*undecided).send(std::move(prepared_ids), std::move(send));
    else FinishingCommits::instance().start(std::move(prepared_ids), std::move(send));
  }
  return *decision ? SpreadCommit::Committed : SpreadCommit::Refused;
}

void install_distributed_commit() { set_spread_commit(&run_distributed_commit); }

void wait_for_sent_outcomes() { FinishingCommits::instance().wait_all(); }

}  // namespace tarvik::spread
