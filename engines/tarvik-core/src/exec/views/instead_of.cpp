// The INSTEAD OF triggers of a view, which carry out every change made through it.

#include "routine/routines.hpp"
#include "routine/triggers.hpp"
#include "tarvik-core/exec/views.hpp"
#include "vellistor/try.hpp"

namespace tarvik::core {

namespace {

std::string event_word(TriggerEvent e, bool upper) {
  switch (e) {
    case TriggerEvent::Insert: return upper ? "INSERT" : "insert";
    case TriggerEvent::Update: return upper ? "UPDATE" : "update";
    case TriggerEvent::Delete: return upper ? "DELETE" : "delete";
    case TriggerEvent::Truncate: return upper ? "TRUNCATE" : "truncate";
  }
  return {};
}

}  // namespace

SqlResult<std::vector<std::vector<Value>>> fire_instead_of_triggers(ExecContext& ctx, const ViewDef& view,
                                                                    TriggerEvent event, std::vector<ViewRowChange> changes) {
  // Asked before any row: a statement that selects no row still needs the trigger. Only the
  // first trigger by name carries out the change.
  const TriggerDef* first = nullptr;
  for (const auto& t : view.triggers)
    if (t.enabled && t.row && t.timing == TriggerTiming::InsteadOf &&
        std::find(t.events.begin(), t.events.end(), event) != t.events.end()) {
      first = &t;
      break;
    }
  if (!first)
    return std::unexpected(SqlError::make("42809", "cannot " + event_word(event, false) + " view \"" + view.name +
                                                       "\"; views change only through an INSTEAD OF " +
                                                       event_word(event, true) + " trigger"));
  // The trigger sees NEW and OLD typed like the view's query gives its columns.
  StatementResult shape = TARVIK_TRY(run_view_query(ctx, view));
  std::vector<std::pair<std::string, DataType>> columns;
  for (const auto& c : shape.columns) columns.emplace_back(c.name, type_named(c.type).value_or(DataType::Text));
  std::vector<std::vector<Value>> handled;
  for (auto& change : changes) {
    auto fired = TARVIK_TRY(fire_trigger(ctx, view.name, columns, *first, event, change.old_row, change.new_row));
    if (!fired) continue;
    if (event == TriggerEvent::Delete) handled.push_back(change.old_row ? std::move(*change.old_row) : std::move(*fired));
    else handled.push_back(std::move(*fired));
  }
  return handled;
}

}  // namespace tarvik::core
