#include "core/ImgArchive.h"

#include <string>

#include "core/ImgFilename.h"

namespace zedireve::core {

Result<ImgArchive> ImgArchive::open(const std::filesystem::path& path, const ValidationOptions& options) {
    Result<ImgArchiveData> read = ImgReader::read(path);
    if (!read.is_ok()) return Result<ImgArchive>::failure(*read.error);

    ImgArchive archive;
    archive.data = std::move(*read.value);
    archive.report = ImgValidator::validate(archive.data, options);
    return Result<ImgArchive>::success(std::move(archive));
}

ValidationReport ImgArchive::revalidate(const ValidationOptions& options) {
    report = ImgValidator::validate(data, options);
    return report;
}

std::optional<std::uint32_t> ImgArchive::find_index_case_insensitive(std::string_view name) const {
    const std::string wanted = to_ascii_lower(name);
    for (const ImgEntry& e : data.entries) {
        if (to_ascii_lower(e.name) == wanted) return e.index;
    }
    return std::nullopt;
}

}  // namespace zedireve::core
