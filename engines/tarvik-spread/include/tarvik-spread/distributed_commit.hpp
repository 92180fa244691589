#pragma once

// The coordinator of a spread transaction's commit, run on the home member's committing
// thread. It picks the least coordination that keeps the commit atomic:
//  - only reads: each member that served them validates them;
//  - one member: that member checks and applies everything in one step;
//  - two or more members with writes: two-phase commit, the owner of slot 0 keeping the
//    decision. Appends spread over members go this way too, so that a retry after a partial
//    failure can never append twice. When that owner is this member and takes part, it is
//    asked last, once the others are prepared, and its vote, its writes and the decision are
//    one write there.
// A commit is answered once its decision is durable; the members other than the primary learn
// of it meanwhile, and a later commit that asks one of them waits for that first. A plan's
// on_held is called before the decision is written, once every write is held: a later commit
// that asks one of the same members waits for the decision too.
// A decision that cannot be confirmed leaves the outcome unknown: the client is told so with
// 08007 rather than asked to run the transaction again, since it may have committed.

#include "tarvik-storage/shard.hpp"
#include "tarvik-values/sql_error.hpp"

namespace tarvik::spread {

inline constexpr char kOutcomeUnknownState[] = "08007";
inline constexpr char kOutcomeUnknownMessage[] = "the outcome is not known; check before running it again";

// The reader must be a SpreadShardReader.
SqlResult<SpreadCommit> run_distributed_commit(const ShardReader& reader, const CommitPlan& plan);

// Makes the engine's spread commits go through run_distributed_commit.
void install_distributed_commit();

// Returns once every decision under way at this call has been made and its members told (or
// failed to be: those stay prepared until recovery finishes them).
void wait_for_sent_outcomes();

}  // namespace tarvik::spread
