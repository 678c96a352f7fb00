#include "core/FoldedNameIndex.h"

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

}  // namespace

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

void FoldedNameIndex::reset(std::size_t count) {
    std::size_t size = 2;
    while (size < count * 2) size *= 2;
    slots_.assign(size, 0);
}

// The slot holding `name`'s entry, or the free slot where it would go.
std::size_t FoldedNameIndex::probe(const std::vector<ImgEntry>& entries, std::string_view name) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(folded_hash(name)) & mask;; i = (i + 1) & mask) {
        const std::uint32_t held = slots_[i];
        if (held == 0 || equal_ignoring_ascii_case(entries[held - 1].name, name)) return i;
    }
}

std::optional<std::uint32_t> FoldedNameIndex::find_or_insert(const std::vector<ImgEntry>& entries,
                                                             std::uint32_t position) {
    std::uint32_t& slot = slots_[probe(entries, entries[position].name)];
    if (slot != 0) return slot - 1;
    slot = position + 1;
    return std::nullopt;
}

std::optional<std::uint32_t> FoldedNameIndex::find(const std::vector<ImgEntry>& entries, std::string_view name) const {
    if (slots_.empty()) return std::nullopt;
    const std::uint32_t held = slots_[probe(entries, name)];
    if (held == 0) return std::nullopt;
    return held - 1;
}

}  // namespace zedireve::core
