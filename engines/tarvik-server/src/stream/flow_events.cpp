/*
 * Turns stream activity into events on the flow hub. Publishing and consuming share one path,
 * which sends an event for each record of a small batch and a single counted event for a large
 * one, while a refusal is sent on its own. Callers fill in each record's change number with
 * record_change_seq, and that number can alter where the event is shown to start.
 */
#include "stream/flow_events.hpp"

#include <boost/beast/core/string.hpp>

#include "runtime/app_state.hpp"
#include "runtime/text.hpp"
#include "tarvik-json/reader.hpp"
#include "flow/flow_hub.hpp"

namespace tarvik::server {
namespace {

void per_record_or_count(AppState& state, const std::string& database, const std::string& kind,
                         const std::string& batch_from, const std::string& to, const std::string& stream,
                         const std::vector<FlowRecord>& records, const std::string& change_from) {
  if (records.empty()) return;
  // A batch of exactly FLOW_RECORD_LIMIT records still gets one event each. One record more, and a
  // single event carries the count, with no partition, offset or change.
  if (records.size() > FLOW_RECORD_LIMIT) {
    ChangeEvent e = make_change_event(kind, batch_from, to);
    e.stream = stream;
    e.count = records.size();
    publish_flow_event(*state.flows, database, std::move(e));
    return;
  }
  for (const FlowRecord& r : records) {
    // Publishing passes "feed", so a record with a change number starts at the feed and one
    // without starts at the client. Consuming passes an empty name, so its events start at the
    // stream either way.
    ChangeEvent e = make_change_event(kind, r.change && !change_from.empty() ? change_from : batch_from, to);
    e.stream = stream;
    e.change = r.change;
    e.partition = static_cast<std::uint32_t>(r.partition);
    e.offset = r.offset;
    publish_flow_event(*state.flows, database, std::move(e));
  }
}

std::string group_node(const std::string& stream, const std::string& group) { return "group:" + stream + "/" + group; }

}  // namespace

void flow_event_publish(AppState& state, const std::string& database, const std::string& actor,
                        const std::string& stream, const std::vector<FlowRecord>& records) {
  per_record_or_count(state, database, "publish", "client:" + actor, "stream:" + stream, stream, records, "feed");
}

void flow_event_consume(AppState& state, const std::string& database, const std::string& stream,
                        const std::string& group, const std::vector<FlowRecord>& records) {
  per_record_or_count(state, database, "consume", "stream:" + stream, group_node(stream, group), stream, records, "");
}

void flow_event_retry(AppState& state, const std::string& database, const std::string& stream,
                      const std::string& group, std::int32_t partition, std::int64_t offset, bool dead,
                      const std::string& detail) {
  // A retry points from the group back to the stream, as from "group:orders/billing" to
  // "stream:orders"; a dead letter points to "dead:orders".
  ChangeEvent e = make_change_event(dead ? "dead" : "retry", group_node(stream, group),
                                    dead ? "dead:" + stream : "stream:" + stream);
  e.stream = stream;
  e.partition = static_cast<std::uint32_t>(partition);
  e.offset = offset;
  e.ok = false;
  e.detail = detail;
  publish_flow_event(*state.flows, database, std::move(e));
}

std::optional<std::uint64_t> record_change_seq(const std::optional<stream::Bytes>& value,
                                               const std::vector<stream::RecordHeader>& headers) {
  for (const auto& h : headers) {
    // The first matching header decides, whatever the case of its name. If its text is not a
    // number, the result is none and the body is not tried.
    if (!boost::beast::iequals(h.name, "tarvik-change") && !boost::beast::iequals(h.name, "x-tarvik-trace")) continue;
    std::string_view text(reinterpret_cast<const char*>(h.value.data()), h.value.size());
    if (!valid_utf8(text)) return std::nullopt;
    return parse_optional_u64(trim_ascii_space(text));
  }
  if (!value) return std::nullopt;
  auto doc = json::parse_json_value(std::string_view(reinterpret_cast<const char*>(value->data()), value->size()));
  if (!doc || !doc->is_object()) return std::nullopt;
  // Tried in this order, passing over members that are not unsigned integers: {"seq": "9",
  // "change": 4} gives 4.
  for (std::string_view member : {"seq", "changeSeq", "change", "_seq"})
    if (const json::JsonValue* v = doc->find(member); v && v->kind() == json::JsonValue::Kind::U64) return v->as_u64();
  return std::nullopt;
}

}  // namespace tarvik::server
