#include "core/ImgArchive.h"

#include <new>
#include <string>

#include "core/ImgFilename.h"

namespace zedireve::core {

namespace {

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// FNV-1a over the folded bytes.
std::uint64_t folded_hash(std::string_view text) {
    std::uint64_t h = 14695981039346656037ull;
    for (const char c : text) {
        h ^= static_cast<std::uint8_t>(fold(c));
        h *= 1099511628211ull;
    }
    return h;
}

bool folded_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

// The slot holding `name`'s entry, or the free slot where it would go.
std::size_t probe(const std::vector<std::uint32_t>& slots, const std::vector<ImgEntry>& entries,
                  std::string_view name) {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(folded_hash(name)) & mask;; i = (i + 1) & mask) {
        const std::uint32_t held = slots[i];
        if (held == 0 || folded_equal(entries[held - 1].name, name)) return i;
    }
}

}  // namespace

Result<ImgArchive> ImgArchive::open(const std::filesystem::path& path, const ValidationOptions& options) {
    Result<ImgArchiveData> read = ImgReader::read(path);
    if (!read.is_ok()) return Result<ImgArchive>::failure(*read.error);

    try {
        ImgArchive archive;
        archive.data = std::move(*read.value);
        archive.report = ImgValidator::validate(archive.data, options);
        archive.rebuild_name_index();
        return Result<ImgArchive>::success(std::move(archive));
    } catch (const std::bad_alloc&) {
        return Result<ImgArchive>::failure(kNotEnoughMemory, path_to_utf8(path));
    }
}

ValidationReport ImgArchive::revalidate(const ValidationOptions& options) {
    report = ImgValidator::validate(data, options);
    return report;
}

void ImgArchive::rebuild_name_index() {
    name_slots.clear();
    const std::vector<ImgEntry>& entries = data.entries;
    if (entries.empty()) return;
    // At most half full, so probe runs stay short.
    std::size_t size = 2;
    while (size < entries.size() * 2) size *= 2;
    name_slots.assign(size, 0);
    for (std::size_t pos = 0; pos < entries.size(); ++pos) {
        std::uint32_t& slot = name_slots[probe(name_slots, entries, entries[pos].name)];
        if (slot == 0) slot = static_cast<std::uint32_t>(pos + 1);
    }
}

std::optional<std::uint32_t> ImgArchive::find_index_case_insensitive(std::string_view name) const {
    if (!name_slots.empty()) {
        const std::uint32_t held = name_slots[probe(name_slots, data.entries, name)];
        if (held == 0) return std::nullopt;
        return data.entries[held - 1].index;
    }
    for (const ImgEntry& e : data.entries) {
        if (folded_equal(e.name, name)) return e.index;
    }
    return std::nullopt;
}

}  // namespace zedireve::core
