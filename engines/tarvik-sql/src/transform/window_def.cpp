// Window definitions: OVER (...), OVER name and the entries of a WINDOW clause. The frame
// comes as the grammar's option bits, decoded here into units, bounds and exclusion.

#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

namespace {

// These values must equal PostgreSQL's frame option bits, since frame_options is tested against
// them unchanged. Each end bit is its start bit shifted left by one, as in 0x20 and 0x40.
enum : int {
  kNonDefault = 0x1, kRange = 0x2, kRows = 0x4, kGroups = 0x8, kBetween = 0x10,
  kStartUnboundedPreceding = 0x20, kEndUnboundedPreceding = 0x40,
  kStartUnboundedFollowing = 0x80, kEndUnboundedFollowing = 0x100,
  kStartCurrentRow = 0x200, kEndCurrentRow = 0x400,
  kStartOffsetPreceding = 0x800, kEndOffsetPreceding = 0x1000,
  kStartOffsetFollowing = 0x2000, kEndOffsetFollowing = 0x4000,
  kExcludeCurrentRow = 0x8000, kExcludeGroup = 0x10000, kExcludeTies = 0x20000,
};

// Decodes one edge of the frame; `start` picks which half of the paired bits is tested, so both
// edges share the same code.
Result<FrameBound> bound(Context& c, int opts, bool start, const PgQuery__Node* offset) {
  FrameBound b;
  int up = start ? kStartUnboundedPreceding : kEndUnboundedPreceding;
  int uf = start ? kStartUnboundedFollowing : kEndUnboundedFollowing;
  int cr = start ? kStartCurrentRow : kEndCurrentRow;
  int op = start ? kStartOffsetPreceding : kEndOffsetPreceding;
  int of = start ? kStartOffsetFollowing : kEndOffsetFollowing;
  if (opts & up) b.kind = FrameBound::Kind::UnboundedPreceding;
  else if (opts & uf) b.kind = FrameBound::Kind::UnboundedFollowing;
  else if (opts & cr) b.kind = FrameBound::Kind::CurrentRow;
  else if (opts & op) b.kind = FrameBound::Kind::Preceding;
  else if (opts & of) b.kind = FrameBound::Kind::Following;
  // Only the two offset kinds carry an expression, so for unbounded and current-row edges the
  // offset is ignored even if one is passed.
  if ((b.kind == FrameBound::Kind::Preceding || b.kind == FrameBound::Kind::Following) && offset)
    b.offset = Box<Expr>(TARVIK_TRY(transform_expr(c, offset)));
  return b;
}

}  // namespace

Result<WindowSpec> transform_window_def(Context& c, const PgQuery__WindowDef* n) {
  WindowSpec w;
  // OVER w and WINDOW w AS (...) put w in name; OVER (w ORDER BY x) puts it in refname, as the
  // window being extended.
  if (n->name && *n->name) w.name = ident_guess(n->name);
  if (n->refname && *n->refname) w.base = ident_guess(n->refname);
  w.partition_by = TARVIK_TRY(transform_expr_list(c, n->partition_clause, n->n_partition_clause));
  w.order_by = TARVIK_TRY(transform_sort_list(c, n->order_clause, n->n_order_clause));
  int opts = n->frame_options;
  // Without a written frame clause the grammar still fills in default bits but leaves this one
  // clear, so frame stays unset.
  if (opts & kNonDefault) {
    WindowFrame f;
    // ROWS BETWEEN 2 PRECEDING AND CURRENT ROW arrives as 0x1 + 0x4 + 0x10 + 0x400 + 0x800 =
    // 0xC15. That gives Rows, a Preceding start with offset 2 and a CurrentRow end.
    f.units = (opts & kRows) ? WindowFrame::Units::Rows
              : (opts & kGroups) ? WindowFrame::Units::Groups
                                 : WindowFrame::Units::Range;
    f.start = TARVIK_TRY(bound(c, opts, true, n->start_offset));
    // For the short form, such as ROWS 2 PRECEDING, the grammar implies an end at the current row;
    // end is not filled in here, so the two spellings stay distinct.
    if (opts & kBetween) f.end = TARVIK_TRY(bound(c, opts, false, n->end_offset));
    if (opts & kExcludeCurrentRow) f.exclusion = WindowFrame::Exclusion::CurrentRow;
    else if (opts & kExcludeGroup) f.exclusion = WindowFrame::Exclusion::Group;
    else if (opts & kExcludeTies) f.exclusion = WindowFrame::Exclusion::Ties;
    w.frame = std::move(f);
  }
  return w;
}

}  // namespace tarvik::sql::transform
