#pragma once
// An opened archive: the directory as read and its validation report, side by
// side, with an index of the entry names folded to lower case.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/FoldedNameIndex.h"
#include "core/ImgReader.h"
#include "core/ImgValidator.h"
#include "fs/Result.h"

namespace zedireve::core {

struct ImgArchive {
    ImgArchiveData data;
    ValidationReport report;  // always the validation of data
    // The first entry of each case-folded name. Built by open; call
    // rebuild_name_index after changing data.entries.
    FoldedNameIndex name_index;

    // Reads, validates and indexes; fails with the reader's failures, or when
    // the directory does not fit in memory, never for findings.
    static fs::Result<ImgArchive> open(const std::filesystem::path& path, const ValidationOptions& options);

    // Validates the stored directory again; only the payload pass reads the file.
    ValidationReport revalidate(const ValidationOptions& options);

    // Index of the first entry, in directory order, whose name matches without
    // regard to ASCII case. O(1) and allocation-free through the name index; a
    // linear scan when no index was built.
    std::optional<std::uint32_t> find_index_case_insensitive(std::string_view name) const;

    void rebuild_name_index();
};

}  // namespace zedireve::core
