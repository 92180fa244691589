#pragma once

// Reading Kafka answers: a reader failure becomes "<request>: corrupt message: ...".

#include "tarvik-migrate/kafka_client.hpp"
#include <map>

#include "tarvik-stream/kafka/codec.hpp"

// Evaluates a reader call; on failure returns "<prefix><error text>" from the enclosing function.
#define KAFKA_READ(prefix, expr)                                             \
  ({                                                                         \
    auto kafka_read_r_ = (expr);                                             \
    if (!kafka_read_r_) return std::unexpected(std::string(prefix) + kafka_read_r_.error().fmt()); \
    std::move(*kafka_read_r_);                                               \
  })

#define KAFKA_SKIP(prefix, expr)                                             \
  do {                                                                       \
    auto kafka_read_r_ = (expr);                                             \
    if (!kafka_read_r_) return std::unexpected(std::string(prefix) + kafka_read_r_.error().fmt()); \
  } while (0)

#define KAFKA_TRY(expr)                                    \
  ({                                                       \
    auto kafka_try_r_ = (expr);                            \
    if (!kafka_try_r_) return std::unexpected(std::move(kafka_try_r_.error())); \
    std::move(*kafka_try_r_);                              \
  })

namespace tarvik::inline migrate {

// Pairs grouped by leader (ascending), then by topic (ascending), partitions in given order.
template <class Item>
inline KafkaResult<std::map<std::int32_t, std::map<std::string, std::vector<const Item*>>>> by_leader(
    const KafkaClient& client, const std::vector<Item>& items) {
  std::map<std::int32_t, std::map<std::string, std::vector<const Item*>>> out;
  for (const Item& it : items) {
    const std::int32_t leader = KAFKA_TRY(client.leader_for(it.topic, it.partition));
    out[leader][it.topic].push_back(&it);
  }
  return out;
}


}  // namespace tarvik::migrate

// The same for a call that gives nothing on success.
#define KAFKA_CHECK(expr)                                                         \
  do {                                                                            \
    auto kafka_check_r_ = (expr);                                                 \
    if (!kafka_check_r_) return std::unexpected(std::move(kafka_check_r_.error())); \
  } while (0)
