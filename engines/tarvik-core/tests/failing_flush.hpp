#pragma once

#include <string>

namespace tarvik::core::testing {

// From now on every flush (fsync, fdatasync) of a file whose path contains `part` fails with
// EIO, as a device failing under that file would; every other flush is made. For a forked
// child: the test binary's own fsync and fdatasync stand in front of the C library's.
void fail_flushes_of(std::string part);

}  // namespace tarvik::core::testing
