#pragma once
// The program's answer to the clean-up's one question about its files
// (fs/Leftovers.h): whether a temporary of a kept copy's form holds a whole
// archive, which no clean-up removes.

#include <filesystem>

#include "fs/GuardedReplace.h"

namespace zedireve::app {

// What a rebuild or restore copy holds: Whole, a complete archive (a VER2
// header and directory read whole, every entry inside the file); Cut, less
// (a writer killed mid-copy leaves its payloads cut short); Unknown, with
// the system's reason, when it could not be read to tell.
fs::CopyLook holds_whole_archive(const std::filesystem::path& file);

}  // namespace zedireve::app
