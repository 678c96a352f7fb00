#pragma once
// The program's answer to the clean-up's one question about its files
// (fs/Leftovers.h): whether a temporary of a kept copy's form holds a whole
// archive, which no clean-up removes.

#include <filesystem>

namespace zedireve::app {

// A rebuild or restore copy that holds a complete archive: a VER2 header and
// directory read whole, every entry inside the file. A writer killed
// mid-copy leaves its payloads cut short; one that verified its copy and
// could not give it its name (or was killed before) leaves it whole.
bool holds_whole_archive(const std::filesystem::path& file);

}  // namespace zedireve::app
