#pragma once

// A process that dies in the middle of moving files: once armed, the first rename that takes a
// file away from the path or gives a file its name ends the process right after it is done,
// with the status `dying_rename_status`, as a kill at that moment would. Use it in a forked
// child.

#include <string>

namespace tarvik::core::testing {

inline constexpr int dying_rename_status = 77;

void die_after_rename_at(std::string path);

}  // namespace tarvik::core::testing
