#pragma once
// The settings record and its file.

#include <cstdint>

namespace zedireve::app {

// What an import does with a file whose name an active entry already has
// (names compared without regard to ASCII case).
enum class DuplicateImportPolicy : std::uint8_t {
    Ask = 0,         // not staged; handed back as a conflict
    Replace = 1,     // the existing entry takes the file
    Skip = 2,        // left out, counted as skipped
    AutoRename = 3,  // added under the first free stem_N.ext
};

}  // namespace zedireve::app
