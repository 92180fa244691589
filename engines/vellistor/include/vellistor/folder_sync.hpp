#pragma once

// A file's name lives in its folder: a name created, renamed or removed reaches the device only
// once the folder is synced, whatever was synced of the file itself. Until then a power loss
// can take a new file away, bring back what a rename replaced, or return a removed file; and a
// folder made since its parent was last synced can vanish with everything put in it.

#include <filesystem>
#include <functional>

#include "vellistor/error.hpp"

namespace vellistor {

// Puts what was written to the open file `fd` at `path` on the device.
Result<void> sync_file(int fd, const std::filesystem::path& path);
// Puts the folder's entries on the device.
Result<void> sync_folder(const std::filesystem::path& folder);
// Syncs the folder that holds `path` (the working directory for a bare name).
Result<void> sync_folder_of(const std::filesystem::path& path);
// Makes `folder` and whichever of its parents are missing, each one made synced into its
// parent before the next is made in it; a folder that is there already is left as it is.
Result<void> make_folders(const std::filesystem::path& folder);

// Calls `watcher` with each file and folder synced here from now on (none when empty), so that
// tests can see what a change made lasting; it is called on the syncing thread.
void watch_syncs(std::function<void(const std::filesystem::path&)> watcher);

}  // namespace vellistor
