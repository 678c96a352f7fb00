#pragma once
// Undo and redo of a document's staged edits: each step keeps the whole entry
// list from before and after the edit, so undo and redo put one of them back.

#include <cstdint>
#include <string>
#include <vector>

#include "app/DocumentEntry.h"

namespace zedireve::app {

enum class OperationKind : std::uint8_t {
    Import = 0,
    Replace = 1,
    Delete = 2,
    Rename = 3,
};

// One undoable step.
struct HistoryEntry {
    OperationKind kind = OperationKind::Import;  // what recorded it
    std::string label;                           // English description of the step
    std::vector<DocumentEntry> before;           // whole entry list before the step
    std::vector<DocumentEntry> after;            // whole entry list after the step
};

struct OperationHistory {
    std::vector<HistoryEntry> entries;  // recorded steps, oldest first
    std::uint64_t cursor = 0;           // steps applied; undo takes back entries[cursor - 1]

    // Drops the redo tail, appends the step and moves the cursor to the end.
    void push(OperationKind kind, std::string label, std::vector<DocumentEntry> before,
              std::vector<DocumentEntry> after);
    // The step to undo (cursor moved back), or null.
    const HistoryEntry* step_undo();
    // The step to redo (cursor moved forward), or null.
    const HistoryEntry* step_redo();
    void clear();
};

// "Import", "Replace", "Delete", "Rename"; "Unknown" for other values.
const char* operation_kind_label(OperationKind kind);

}  // namespace zedireve::app
