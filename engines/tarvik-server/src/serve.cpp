#include "serve.hpp"

#include "tarvik-server/cli.hpp"

namespace tarvik::server {

int run_serve(const ServeConfig& config) {
  if (!config.data) return die("--data is required");
  return die("serve is not available in this build yet");
}

}  // namespace tarvik::server
