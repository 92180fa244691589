/*
 * Converts an EXPLAIN node by reading its options through transform_def_elems and then handing the
 * explained query to transform_statement.
 */
#include "text.hpp"
#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

Result<Statement> transform_explain_stmt(Context& c, const PgQuery__Node* node) {
  const PgQuery__ExplainStmt* n = node->explain_stmt;
  Explain e;
  e.options = TARVIK_TRY(transform_def_elems(c, n->options, n->n_options));
  // Stays true only while the options are analyze or verbose without a value. EXPLAIN (ANALYZE,
  // COSTS) meets costs and turns it false, so the full option list is kept beside the analyze
  // flag.
  bool plain = true;
  for (const auto& o : e.options) {
    bool on = !o.value || (o.value->is<Literal>() && o.value->as<Literal>()->value != "false" &&
                           o.value->as<Literal>()->value != "off");
    if (o.name == "analyze") e.analyze = on;
    else if (o.name == "verbose") e.verbose = on;
    else plain = false;
    if (o.value) plain = false;
  }
  // EXPLAIN ANALYZE VERBOSE and EXPLAIN (ANALYZE, VERBOSE) give the same tree: keep the short form.
  if (plain) e.options.clear();
  e.statement = TARVIK_TRY(transform_statement(c, n->query));
  return Statement(std::move(e));
}

}  // namespace tarvik::sql::transform
