#pragma once

// The JSON of proposals and commands: {"rid":77,"cmd":{"Leave":{"id":5}}}. A command is always
// an object whose one key names the variant and whose value holds the variant's fields, one
// field or several; readers also take the fields as an array in declared order.

#include <string_view>

#include "tarvik-mesh/json.hpp"
#include "tarvik-mesh/state/command.hpp"

namespace tarvik::mesh {

struct CommandCodec {
  static JsonResult<void> read(JsonReader& r, Command& v);
  static void write(JsonWriter& w, const Command& v);
};

// Reads one whole proposal, as a committed command entry carries it; only white space may
// follow. A failure leaves nothing to apply.
JsonResult<Proposal> decode_proposal(std::string_view bytes);

}  // namespace tarvik::mesh
