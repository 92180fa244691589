// Feeds arbitrary request frames to the Kafka request handler, before and after
// authentication: whatever the bytes, the handler answers, waits or closes, never crashes,
// and every answer carries its own correct length.
//
// The first input byte picks the session: even, unauthenticated; odd, bound to a stream log
// in a temporary directory that lives for the whole run (the handlers may write to it).

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include "tarvik-stream/kafka/session.hpp"
#include "tarvik-stream/log.hpp"

namespace {

using namespace tarvik::stream;

std::shared_ptr<StreamLog> fuzz_log() {
  static std::shared_ptr<StreamLog> log = [] {
    auto dir = std::filesystem::temp_directory_path() / ("tarvik-kafka-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto opened = StreamLog::open((dir / "fuzz-streams.tarvik").string());
    if (!opened) std::abort();
    return *opened;
  }();
  return log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  KafkaSession session("10.0.0.1:5000", "broker.local", 9092, "tarvik-0123456789abcdef");
  if (data[0] & 1) {
    session.stream_log = fuzz_log();
    session.database = "fuzz";
  }
  ByteView frame(data + 1, size - 1);
  // A waiting request is handled again once, as after its wait ran out.
  for (bool retry : {false, true}) {
    KafkaOutcome out = handle_kafka_request(session, frame, retry);
    if (auto* r = std::get_if<outcome::Respond>(&out)) {
      if (r->frame.size() < 8) std::abort();
      std::uint32_t len = std::uint32_t(r->frame[0]) << 24 | std::uint32_t(r->frame[1]) << 16 |
                          std::uint32_t(r->frame[2]) << 8 | r->frame[3];
      if (len != r->frame.size() - 4) std::abort();
    }
    if (!std::holds_alternative<outcome::AwaitRecords>(out) && !std::holds_alternative<outcome::AwaitGroup>(out))
      break;
  }
  return 0;
}
