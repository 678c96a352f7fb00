/*
 * Reads an archive's directory, validates it and indexes its names by folded ASCII case, keeping
 * all three in one ImgArchive. The read and the payload pass share one open RangeReader. Name
 * lookups go through the folded index, or scan linearly when it is empty.
 */
#include "core/ImgArchive.h"

#include <new>
#include <string>

#include "fs/RangeReader.h"

namespace zedireve::core {

fs::Result<ImgArchive> ImgArchive::open(const std::filesystem::path& path, const ValidationOptions& options) {
    // The payload pass reads the file the directory came from, whatever takes its name meanwhile.
    fs::RangeReader file;
    fs::Result<ImgArchiveData> read = ImgReader::read(path, file);
    if (!read.is_ok()) return fs::Result<ImgArchive>::failure(*read.error);

    // A std::bad_alloc from the validation or the index build becomes a failure naming the path,
    // so a directory too large for memory never throws out of open.
    try {
        ImgArchive archive;
        archive.data = std::move(*read.value);
        archive.report = ImgValidator::validate(archive.data, options, &file);
        archive.rebuild_name_index();
        return fs::Result<ImgArchive>::success(std::move(archive));
    } catch (const std::bad_alloc&) {
        return fs::Result<ImgArchive>::failure(kNotEnoughMemory, fs::path_to_utf8(path));
    }
}

ValidationReport ImgArchive::revalidate(const ValidationOptions& options) {
    // No file is passed here, so only the directory is checked and the stored report is replaced.
    report = ImgValidator::validate(data, options);
    return report;
}

// Entries go in directory order, so find_or_insert enters the first entry of each folded name and
// a later duplicate only finds it.
void ImgArchive::rebuild_name_index() {
    name_index.reset(data.entries.size());
    for (std::size_t pos = 0; pos < data.entries.size(); ++pos) {
        name_index.find_or_insert(data.entries, static_cast<std::uint32_t>(pos));
    }
}

std::optional<std::uint32_t> ImgArchive::find_index_case_insensitive(std::string_view name) const {
    if (!name_index.empty()) {
        const std::optional<std::uint32_t> position = name_index.find(data.entries, name);
        if (!position) return std::nullopt;
        // The index holds vector positions; the answer is the entry's own index field, which may
        // differ from its position.
        return data.entries[*position].index;
    }
    for (const ImgEntry& e : data.entries) {
        if (equal_ignoring_ascii_case(e.name, name)) return e.index;
    }
    return std::nullopt;
}

}  // namespace zedireve::core
