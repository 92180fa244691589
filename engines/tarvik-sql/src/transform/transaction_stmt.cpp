/*
 * Turns transaction control statements into a Transaction: the kind first, then the savepoint
 * name, the prepared-transaction id, the chain flag and the modes. It descends into no child
 * expressions and has no error return; a kind outside the switch gives an unsupported statement
 * instead.
 */
#include "transform/transform.hpp"

namespace tarvik::sql::transform {

Result<Statement> transform_transaction_stmt(Context& c, const PgQuery__Node* node, int loc, int) {
  const PgQuery__TransactionStmt* n = node->transaction_stmt;
  Transaction t;
  switch (n->kind) {
    case PG_QUERY__TRANSACTION_STMT_KIND__TRANS_STMT_BEGIN: t.kind = Transaction::Kind::Begin; break;
    case PG_QUERY__TRANSACTION_STMT_KIND__TRANS_STMT_START: t.kind = Transaction::Kind::Start; break;
    case PG_QUERY__TRANSACTION_STMT_KIND__TRANS_STMT_COMMIT: t.kind = Transaction::Kind::Commit; break;
    case PG_QUERY__TRANSACTION_STMT_KIND__TRANS_STMT_ROLLBACK: t.kind = Transaction::Kind::Rollback; break;
    case PG_QUERY__TRANSACTION_STMT_KIND__TRANS_STMT_SAVEPOINT: t.kind = Transaction::Kind::Savepoint; break;
    case PG_QUERY__TRANSACTION_STMT_KIND__TRANS_STMT_RELEASE: t.kind = Transaction::Kind::Release; break;
    case PG_QUERY__TRANSACTION_STMT_KIND__TRANS_STMT_ROLLBACK_TO: t.kind = Transaction::Kind::RollbackTo; break;
    case PG_QUERY__TRANSACTION_STMT_KIND__TRANS_STMT_PREPARE: t.kind = Transaction::Kind::Prepare; break;
    case PG_QUERY__TRANSACTION_STMT_KIND__TRANS_STMT_COMMIT_PREPARED: t.kind = Transaction::Kind::CommitPrepared; break;
    case PG_QUERY__TRANSACTION_STMT_KIND__TRANS_STMT_ROLLBACK_PREPARED: t.kind = Transaction::Kind::RollbackPrepared; break;
    default: return unsupported_statement(node);
  }
  // END and ABORT are spellings of COMMIT and ROLLBACK; START is told from BEGIN by the grammar.
  (void)c;
  (void)loc;
  // Null and empty both mean that no savepoint was named, since protobuf-c gives an unset string
  // field as empty text.
  if (n->savepoint_name && *n->savepoint_name) t.savepoint = ident_guess(n->savepoint_name);
  if (n->gid) t.gid = n->gid;
  t.chain = n->chain;
  if (n->n_options) {
    // Transaction modes (ISOLATION LEVEL ..., READ ONLY, DEFERRABLE) are kept as printed text.
    std::string printed = deparse_statement(node);
    // The lead has to match the words the printer starts with, or no mode is stored. For "BEGIN
    // READ ONLY" the lead has 5 characters, so the text from offset 6, "READ ONLY", becomes one
    // entry; several modes in one statement stay together in that entry.
    std::string_view lead = t.kind == Transaction::Kind::Start ? "START TRANSACTION" : "BEGIN";
    if (printed.starts_with(lead) && printed.size() > lead.size() + 1) t.modes.push_back(printed.substr(lead.size() + 1));
  }
  return Statement(std::move(t));
}

}  // namespace tarvik::sql::transform
