#pragma once

// The context of one running statement: the storage transaction every read and write goes
// through, the caller, the parameters and what the statement queues for its commit.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tarvik-storage/principal.hpp"
#include "tarvik-storage/statements.hpp"
#include "tarvik-values/value.hpp"

namespace tarvik::inline values {
struct RoutineDef;
}

namespace tarvik::core {

struct PendingAfterEvent;  // a queued AFTER trigger event; defined by the trigger machinery
struct CompiledExprEntry;  // an entry of the per-statement compiled-expression cache
struct QueryRows;          // the rows of a query run for an expression
struct OuterFrame;         // the variables of an enclosing routine body
struct RoutineCode;        // a routine's body and expressions, prepared for this statement
class StatementAccessPlans;  // the table access plans a bound statement keeps

// Per-statement context: all reads and writes go through `tx`. One context per running
// statement, and one per nested query or routine call; it belongs to one thread.
//
// The caller and the parameters are borrowed from the one who makes the context, who holds
// them for longer anyway (a commit job, a session, the parent context); only those handed
// over as temporaries are kept by the context itself.
struct ExecContext {
  ExecContext(StorageTx& tx, const Principal& principal, const std::vector<Value>& params, std::int64_t now)
      : tx(tx), principal(principal), params(params), now_micros(now) {}
  ExecContext(StorageTx& tx, const Principal& principal, std::vector<Value>&& params, std::int64_t now)
      : owned_params_(std::move(params)), tx(tx), principal(principal), params(owned_params_), now_micros(now) {}
  ExecContext(StorageTx& tx, Principal&& principal, std::vector<Value>&& params, std::int64_t now)
      : owned_principal_(std::move(principal)),
        owned_params_(std::move(params)),
        tx(tx),
        principal(*owned_principal_),
        params(owned_params_),
        now_micros(now) {}
  // A caller made for the context alone with borrowed parameters would be gone before the
  // context: hand the parameters over too, or keep the caller.
  ExecContext(StorageTx& tx, Principal&& principal, const std::vector<Value>& params, std::int64_t now) = delete;
  ExecContext(const ExecContext&) = delete;
  ExecContext& operator=(const ExecContext&) = delete;

 private:
  // Declared first, so that they are made before the references to them.
  std::optional<Principal> owned_principal_;
  std::vector<Value> owned_params_;

 public:
  StorageTx& tx;
  const Principal& principal;
  const std::vector<Value>& params;
  std::int64_t now_micros;
  // Taken by the engine's commit.
  std::vector<AuditNote> audit_notes;
  std::vector<ChangeItem> changes;
  // The materialised common table expressions of the running query, by name.
  std::unordered_map<std::string, std::shared_ptr<const StatementResult>> ctes;
  std::unordered_map<std::string, std::shared_ptr<const CompiledExprEntry>> compiled;
  // The rows of the uncorrelated IN subqueries the running statement has run, by the query's
  // text, so that each is run once for it (ExecCallbacks::run_kept_subquery). Present only
  // while one statement runs in this context (KeptSubqueryRowsScope): a routine's context
  // evaluates one expression after another as its rows change, and keeps nothing.
  std::optional<std::unordered_map<std::string, std::shared_ptr<const QueryRows>>> kept_subquery_rows;
  std::shared_ptr<const OuterFrame> outer_frame;
  // Routine cache: a null definition records a known absence.
  std::unordered_map<std::string, std::shared_ptr<const RoutineDef>> routines;
  // What the routines this context calls have prepared, by name; an entry serves only the
  // definition it was made from.
  std::unordered_map<std::string, std::shared_ptr<RoutineCode>> routine_code;
  std::vector<std::shared_ptr<PendingAfterEvent>> pending_after;
  // The access plans of the bound statement running, while one is (see StatementPlansScope).
  StatementAccessPlans* access_plans = nullptr;
  // Running a view's query: the relations and functions it names are used with the rights
  // of the view's owner (views are made by admins), not the caller's. Row-level security
  // still filters for the caller, and routine bodies run with the caller's own rights.
  bool view_owner_rights = false;
  // Inside BEGIN ... COMMIT: whether the transaction is read-only. None for a statement that is
  // its own transaction, whose mode is the session's default.
  std::optional<bool> transaction_read_only;

  // Appends a finished child context's change records, audit notes and pending AFTER
  // trigger events, in that order, to this context's lists.
  void absorb_child(ExecContext& child);
};

}  // namespace tarvik::core
