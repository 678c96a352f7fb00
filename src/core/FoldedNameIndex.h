#pragma once
// Entry positions hashed by their names folded to lower ASCII case: lookups
// and inserts fold on the fly, so nothing is allocated per name and the table
// costs two u32 slots per entry. It holds positions, not pointers, so it stays
// valid when the entries are moved or copied along with it.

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
    std::size_t probe(const std::vector<ImgEntry>& entries, std::string_view name) const;

    std::vector<std::uint32_t> slots_;  // position + 1, 0 when free
};

}  // namespace zedireve::core
