#include "tarvik-spread/distributed_commit.hpp"

#include <map>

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

struct MemberWork {
  std::vector<Check> checks;
  std::vector<Write> writes;
};

}  // namespace

SqlResult<SpreadCommit> run_distributed_commit(const ShardReader& base, const CommitPlan& plan) {
  const auto* reader = dynamic_cast<const SpreadShardReader*>(&base);
  if (!reader) return std::unexpected(SqlError::internal("a spread commit without its routing view"));

  // Member order is ascending id; a member listed twice gets its lists joined.
  std::map<MemberId, MemberWork> work;
  bool writes_any = false;
  for (const auto& [m, checks] : plan.reads) {
    auto& w = work[m];
    w.checks.insert(w.checks.end(), checks.begin(), checks.end());
  }
  for (const auto& [m, writes] : plan.writes) {
    auto& w = work[m];
    w.writes.insert(w.writes.end(), writes.begin(), writes.end());
    writes_any = writes_any || !writes.empty();
  }

  if (!writes_any) {
    for (const auto& [m, w] : work)
      if (!TARVIK_TRY(reader->spread_participant(m)->validate(w.checks))) return SpreadCommit::Refused;
    return SpreadCommit::Committed;
  }

  if (work.size() == 1) {
    auto& [m, w] = *work.begin();
    const bool done = TARVIK_TRY(reader->spread_participant(m)->commit_one(w.checks, w.writes));
    return done ? SpreadCommit::Committed : SpreadCommit::Refused;
  }

  const TxId txid = random_txid();
  last_spread_transaction_id() = txid_bytes(txid);
  const MemberId primary = reader->owner("meta", "");

  std::vector<std::shared_ptr<Participant>> prepared;
  auto abort_prepared = [&] {
    for (const auto& p : prepared) (void)p->abort(txid);
  };
  for (const auto& [m, w] : work) {
    auto p = reader->spread_participant(m);
    auto vote = p->prepare(txid, primary, w.checks, w.writes);
    if (!vote) {
      // The failed member may have prepared all the same; recovery settles it from the
      // primary, which has no decision and records an abort.
      abort_prepared();
      return std::unexpected(std::move(vote.error()));
    }
    if (!*vote) {
      abort_prepared();
      return SpreadCommit::Refused;
    }
    prepared.push_back(std::move(p));
  }

  auto decision = reader->spread_participant(primary)->decide(txid, true);
  if (!decision)
    // The primary may have recorded the commit before the exchange failed: the transaction
    // may commit later through recovery, so running it again could apply it twice.
    return std::unexpected(SqlError{kOutcomeUnknownState, kOutcomeUnknownMessage});

  for (const auto& p : prepared) {
    // A member that fails here stays prepared until recovery finishes it from the decision.
    if (*decision) (void)p->commit(txid);
    else (void)p->abort(txid);
  }
  return *decision ? SpreadCommit::Committed : SpreadCommit::Refused;
}

void install_distributed_commit() { set_spread_commit(&run_distributed_commit); }

}  // namespace tarvik::spread
