#pragma once

namespace tarvik::server {

// Logs the SHA-256 of the running executable so that an operator can compare it with the
// published release sums; TARVIK_NO_HARDEN (any value) switches it off. Never stops start-up.
void harden_process();

}  // namespace tarvik::server
