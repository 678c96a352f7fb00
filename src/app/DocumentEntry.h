#pragma once
// One entry of an archive document and its pending change.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/ImgFilename.h"

namespace zedireve::app {

// The pending change of one entry.
enum class EntryChangeState : std::uint8_t {
    Clean = 0,     // in the archive file as loaded
    Added = 1,     // created by an import; not in the archive file yet
    Replaced = 2,  // data comes from a staged file
    Renamed = 3,   // name differs from the loaded one; data is the archive's
    Deleted = 4,   // kept in the list, left out of rebuilds and exports
};

// Plain values only: they copy independently into the undo steps.
struct DocumentEntry {
    std::uint64_t id = 0;                                 // identity within the document; never 0
    std::optional<std::uint32_t> original_index;          // directory position at load; none when Added
    std::string name;                                     // current name
    std::string original_name;                            // name at load, or the name imported under
    std::string extension;                                // lower case with its dot, or empty
    core::FileCategory category = core::FileCategory::Other;  // kind of that extension
    std::uint32_t offset_sectors = 0;                     // directory offset field as loaded
    std::uint16_t streaming_size = 0;                     // first size field; staged file's sectors
    std::uint16_t archive_size = 0;                       // second size field; 0 for staged data
    std::array<char, core::kRawNameSize> raw_name{};      // name field as stored, or the encoded name
    bool keep_raw_name = false;                           // a rebuild writes raw_name unchanged
    std::uint64_t offset_bytes = 0;                       // payload position in the loaded file
    std::uint64_t size_bytes = 0;                         // payload length in the loaded file, whole sectors
    bool has_staged_file = false;                         // data comes from staged_file
    std::filesystem::path staged_file;                    // the staged file
    std::uint64_t staged_size = 0;                        // its size when staged or last sized again
    EntryChangeState change_state = EntryChangeState::Clean;  // pending change

    bool operator==(const DocumentEntry&) const = default;
};

// "Clean", "Added", "Replaced", "Renamed", "Deleted"; "Unknown" for other values.
const char* change_state_label(EntryChangeState state);

}  // namespace zedireve::app
