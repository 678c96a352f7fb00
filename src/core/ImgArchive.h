#pragma once
// An opened archive: the directory as read and its validation report, side by side.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/ImgReader.h"
#include "core/ImgValidator.h"
#include "core/Result.h"

namespace zedireve::core {

struct ImgArchive {
    ImgArchiveData data;
    ValidationReport report;  // always the validation of data

    // Reads and validates; fails only with the reader's failures, never for findings.
    static Result<ImgArchive> open(const std::filesystem::path& path, const ValidationOptions& options);

    // Validates the stored directory again; only the payload pass reads the file.
    ValidationReport revalidate(const ValidationOptions& options);

    // Index of the first entry, in directory order, whose name matches without regard to ASCII case.
    std::optional<std::uint32_t> find_index_case_insensitive(std::string_view name) const;
};

}  // namespace zedireve::core
