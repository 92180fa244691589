#include "tarvik-mesh/frame.hpp"

namespace tarvik::mesh {
namespace frames {

const JsonRecord<Hello>& Hello::json_record() {
  static const JsonRecord<Hello> r("struct variant Frame::Hello", {field("from", &Hello::from)});
  return r;
}

const JsonRecord<Health>& Health::json_record() {
  static const JsonRecord<Health> r("struct variant Frame::Health", {
                                                                        field("from", &Health::from),
                                                                        field("at_ms", &Health::at_ms),
                                                                        field("health", &Health::health),
                                                                    });
  return r;
}

const JsonRecord<JoinReply>& JoinReply::json_record() {
  static const JsonRecord<JoinReply> r("struct variant Frame::JoinReply",
                                       {
                                           field<OutcomeCodec<JoinGrant>>("result", &JoinReply::result),
                                           field("leader", &JoinReply::leader),
                                       });
  return r;
}

const JsonRecord<Propose>& Propose::json_record() {
  static const JsonRecord<Propose> r("struct variant Frame::Propose", {
                                                                          field("from", &Propose::from),
                                                                          field("id", &Propose::id),
                                                                          field("prop", &Propose::prop),
                                                                      });
  return r;
}

const JsonRecord<ProposeReply>& ProposeReply::json_record() {
  static const JsonRecord<ProposeReply> r("struct variant Frame::ProposeReply",
                                          {
                                              field("id", &ProposeReply::id),
                                              field<OutcomeCodec<Unit, UnitCodec>>("result", &ProposeReply::result),
                                          });
  return r;
}

const JsonRecord<Call>& Call::json_record() {
  static const JsonRecord<Call> r("struct variant Frame::Call", {
                                                                    field("from", &Call::from),
                                                                    field("id", &Call::id),
                                                                    field("body", &Call::body),
                                                                });
  return r;
}

const JsonRecord<CallReply>& CallReply::json_record() {
  static const JsonRecord<CallReply> r("struct variant Frame::CallReply",
                                       {
                                           field("id", &CallReply::id),
                                           field<OutcomeCodec<std::string>>("result", &CallReply::result),
                                       });
  return r;
}

}  // namespace frames

void serialize_frame(const Frame& f, std::string& out) {
  JsonWriter w;
  FrameCodec::write(w, f);
  out += std::move(w).take();
}

std::string encode_frame(const Frame& f) { return encode_mesh<Frame, FrameCodec>(f); }

JsonResult<Frame> decode_frame(std::string_view bytes) {
  auto frame = decode_mesh<Frame, FrameCodec>(bytes);
  if (!frame) {
    const std::size_t start = bytes.find_first_not_of(" \t\n\r");
    const bool bare = start != std::string_view::npos && bytes[start] == '"';
    const std::string_view m = frame.error().message;
    if (bare && (m == "invalid type: unit variant, expected newtype variant" ||
                 m == "invalid type: unit variant, expected struct variant")) {
      frame.error().line = 0;
      frame.error().column = 0;
    }
  }
  return frame;
}

}  // namespace tarvik::mesh
