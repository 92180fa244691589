/*
 * Converts a CREATE TRIGGER node into a CreateTrigger, decoding the timing and event bit masks
 * into an enum and a list of words. Constraint triggers with a FROM table or deferral clauses, and
 * triggers with transition tables, are returned whole as unsupported.
 */
#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

Result<Statement> transform_create_trig_stmt(Context& c, const PgQuery__Node* node) {
  const PgQuery__CreateTrigStmt* n = node->create_trig_stmt;
  if (n->constrrel || n->deferrable || n->initdeferred) return unsupported_statement(node);
  CreateTrigger t;
  t.name = ident_guess(n->trigname ? n->trigname : "");
  t.table = name_of_range_var(c, n->relation);
  t.or_replace = n->replace;
  t.constraint = n->isconstraint;
  // Timing and event bits as the grammar keeps them.
  constexpr int kBefore = 1 << 1, kInsert = 1 << 2, kDelete = 1 << 3, kUpdate = 1 << 4, kTruncate = 1 << 5,
                kInstead = 1 << 6;
  // AFTER has no bit of its own, so it is what remains when neither of the other two is set.
  t.timing = (n->timing & kInstead) ? CreateTrigger::Timing::InsteadOf
             : (n->timing & kBefore) ? CreateTrigger::Timing::Before
                                     : CreateTrigger::Timing::After;
  // The list has a fixed order, whatever was written: DELETE OR INSERT gives the mask 8 + 4 = 12
  // and comes out as "insert", "delete".
  if (n->events & kInsert) t.events.push_back("insert");
  if (n->events & kUpdate) t.events.push_back("update");
  if (n->events & kDelete) t.events.push_back("delete");
  if (n->events & kTruncate) t.events.push_back("truncate");
  t.update_columns = ident_list(n->columns, n->n_columns);
  t.row = n->row;
  if (n->when_clause) t.when = TARVIK_TRY(transform_expr(c, n->when_clause));
  t.function = ObjectName{ident_list(n->funcname, n->n_funcname)};
  t.args = strings_of(n->args, n->n_args);
  t.has_transition_tables = n->n_transition_rels > 0;
  if (t.has_transition_tables) return unsupported_statement(node);
  return Statement(std::move(t));
}

}  // namespace tarvik::sql::transform
