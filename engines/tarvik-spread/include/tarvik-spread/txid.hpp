#pragma once

// The id of a distributed transaction: 128 random bits drawn by its coordinator. It keys the
// prepared record and the decision of the transaction in a member's store as 16 bytes, most
// significant first, and travels between members as an exact decimal integer.

#include <optional>
#include <string>
#include <string_view>

#include "tarvik-json/reader.hpp"
#include "tarvik-json/writer.hpp"

namespace tarvik::spread {

__extension__ typedef unsigned __int128 TxId;

// 16 random bytes from the system's generator.
TxId random_txid();

std::string txid_key(TxId id);
// None unless the key is exactly 16 bytes.
std::optional<TxId> txid_from_key(std::string_view key);

std::string txid_decimal(TxId id);
// "0x" and lower-case digits without leading zeros, for diagnostics: 0x2a.
std::string txid_hex(TxId id);

// A JSON integer of 1 to 39 digits, read digit by digit so that no bit is lost: a minus sign or
// a value above 2^128 - 1 is "number out of range", a leading zero or anything but a digit is
// "invalid number".
struct TxIdCodec {
  static json::JsonResult<void> read(json::JsonReader& r, TxId& v);
  static void write(json::JsonWriter& w, TxId v) { w.raw(txid_decimal(v)); }
};

}  // namespace tarvik::spread
