#pragma once
// Entry positions hashed by their names folded to lower ASCII case: lookups
// and inserts fold on the fly, so nothing is allocated per name. One flat
// table, at most half full, of (position, hash) pairs: a probe compares names
// only where the stored hash matches, so it rarely leaves the table. It holds
// positions, not pointers, so it stays valid when the entries are moved or
// copied along with it.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/ImgReader.h"

namespace zedireve::core {

// `a` and `b` are equal once A-Z are folded to a-z.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

class FoldedNameIndex {
public:
    // Empties the table and sizes it for `count` entries (at most half full).
    void reset(std::size_t count);
    void clear() { slots_.clear(); }
    bool empty() const { return slots_.empty(); }

    // Position of the entry already held under the folded name of
    // entries[position]; when there is none, `position` is entered and the
    // result is empty.
    std::optional<std::uint32_t> find_or_insert(const std::vector<ImgEntry>& entries, std::uint32_t position);
    // Position of the entry held under `name`'s folded form.
    std::optional<std::uint32_t> find(const std::vector<ImgEntry>& entries, std::string_view name) const;

private:
    struct Slot {
        std::uint32_t position = 0;  // position + 1, 0 when free
        std::uint32_t hash = 0;      // high half of the name's folded hash
    };
    std::size_t probe(const std::vector<ImgEntry>& entries, std::string_view name, std::uint64_t hash) const;

    // Entries inserted in directory order: the hash of the entry kAhead
    // places on is computed early and its slot fetched, so that a table
    // larger than the caches costs no wait per insert.
    static constexpr std::size_t kAhead = 8;
    struct Ahead {
        std::uint32_t position = 0;  // position + 1, 0 when unused
        std::uint64_t hash = 0;
    };

    std::vector<Slot> slots_;
    std::array<Ahead, kAhead> ahead_{};  // by position % kAhead
};

}  // namespace zedireve::core
