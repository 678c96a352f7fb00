#include "core/FoldedNameIndex.h"

namespace zedireve::core {

namespace {

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// FNV-1a over the folded bytes, then mixed down: FNV's low bits, which pick
// the slot, depend on the low bits of each step only, and names that differ
// in a digit or two crowded into runs of slots.
std::uint64_t folded_hash(std::string_view text) {
    std::uint64_t h = 14695981039346656037ull;
    for (const char c : text) {
        h ^= static_cast<std::uint8_t>(fold(c));
        h *= 1099511628211ull;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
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
    slots_.assign(size, Slot{});
    ahead_ = {};
}

// The slot holding `name`'s entry, or the free slot where it would go.
std::size_t FoldedNameIndex::probe(const std::vector<ImgEntry>& entries, std::string_view name,
                                   std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.position == 0) return i;
        if (slot.hash == tag && equal_ignoring_ascii_case(entries[slot.position - 1].name, name)) return i;
    }
}

std::optional<std::uint32_t> FoldedNameIndex::find_or_insert(const std::vector<ImgEntry>& entries,
                                                             std::uint32_t position) {
    const std::size_t mask = slots_.size() - 1;
    if (const std::size_t later = std::size_t{position} + kAhead; later < entries.size()) {
        const std::uint64_t later_hash = folded_hash(entries[later].name);
        ahead_[later % kAhead] = Ahead{static_cast<std::uint32_t>(later + 1), later_hash};
        __builtin_prefetch(&slots_[later_hash & mask]);
    }
    const std::string_view name = entries[position].name;
    const Ahead& early = ahead_[position % kAhead];
    const std::uint64_t hash = early.position == position + 1 ? early.hash : folded_hash(name);
    Slot& slot = slots_[probe(entries, name, hash)];
    if (slot.position != 0) return slot.position - 1;
    slot.position = position + 1;
    slot.hash = static_cast<std::uint32_t>(hash >> 32);
    return std::nullopt;
}

std::optional<std::uint32_t> FoldedNameIndex::find(const std::vector<ImgEntry>& entries, std::string_view name) const {
    if (slots_.empty()) return std::nullopt;
    const std::uint32_t held = slots_[probe(entries, name, folded_hash(name))].position;
    if (held == 0) return std::nullopt;
    return held - 1;
}

}  // namespace zedireve::core
