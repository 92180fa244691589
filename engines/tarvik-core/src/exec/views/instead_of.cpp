// The INSTEAD OF triggers of a view, which carry out every change made through it.

#include "exec/not_built.hpp"
#include "tarvik-core/exec/views.hpp"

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

SqlResult<std::vector<std::vector<Value>>> fire_instead_of_triggers(ExecContext&, const ViewDef& view,
                                                                    TriggerEvent event, std::vector<ViewRowChange>) {
  // Asked before any row: a statement that selects no row still needs the trigger.
  bool handled = false;
  for (const auto& t : view.triggers)
    if (t.enabled && t.row && t.timing == TriggerTiming::InsteadOf &&
        std::find(t.events.begin(), t.events.end(), event) != t.events.end())
      handled = true;
  if (!handled)
    return std::unexpected(SqlError::make("42809", "cannot " + event_word(event, false) + " view \"" + view.name +
                                                       "\"; views change only through an INSTEAD OF " +
                                                       event_word(event, true) + " trigger"));
  return std::unexpected(not_supported_yet("INSTEAD OF triggers"));
}

}  // namespace tarvik::core
