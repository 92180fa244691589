#include "tarvik-mesh/node/spread_hooks.hpp"

namespace tarvik::mesh {

void start_spread_threads(const std::shared_ptr<Node>&) {}

}  // namespace tarvik::mesh
