#pragma once

// Produce requests that arrived together on one connection, handled as one.

#include <span>
#include <vector>

#include "tarvik-stream/kafka/session.hpp"

namespace tarvik::stream::kafka {

struct ProduceFrame {
  RequestHeader header;
  ByteView body;
};

// One outcome per request, in order, then Close when a request could not be read (those
// after it are not handled).
std::vector<KafkaOutcome> produce_together(StreamLog& log, std::span<const ProduceFrame> frames);

}  // namespace tarvik::stream::kafka
