#pragma once
// Undo and redo of a document's staged edits. A step keeps only what it
// changed: the entries it edited in place (before and after), the entries it
// took out of the list and the entries it added at the end. No edit changes
// the order of the entries that stay, so these three give back the whole list
// on either side of the step:
//
//   redo: before list -> edit in place -> take out `removed` -> append `appended`
//   undo: after list  -> drop `appended` -> put `removed` back -> edit back
//
// All positions are positions in the list before the step.

#include <cstddef>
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

// An entry a step changed where it stands.
struct EntryEdit {
    std::size_t position = 0;  // in the list before the step
    DocumentEntry before;      // the entry before the step
    DocumentEntry after;       // the entry after the step
};

// An entry a step took out of the list.
struct EntryRemoval {
    std::size_t position = 0;  // in the list before the step
    DocumentEntry entry;       // the entry as it was
};

// What one step changed; the lists it leaves out are the same on both sides.
struct StepChanges {
    std::size_t size_before = 0;              // entries in the list before the step
    std::vector<EntryEdit> edited;            // one per position, ascending positions
    std::vector<EntryRemoval> removed;        // ascending positions
    std::vector<DocumentEntry> appended;      // added at the end, in list order

    std::size_t size_after() const { return size_before - removed.size() + appended.size(); }
    bool empty() const { return edited.empty() && removed.empty() && appended.empty(); }

    // The changes that turn `before` into `after`, entries matched in order by
    // id: the generic form, for lists made elsewhere. The document's edits
    // record their changes as they make them.
    static StepChanges between(const std::vector<DocumentEntry>& before, const std::vector<DocumentEntry>& after);
    // The list is the one the step was recorded on (its size, and the ids
    // where the step changes it).
    bool matches_before(const std::vector<DocumentEntry>& list) const;
    // The list is the one the step left.
    bool matches_after(const std::vector<DocumentEntry>& list) const;
    // The list after the step, from the list before it; false, with the list
    // untouched, when it does not match.
    bool apply(std::vector<DocumentEntry>& list) const;
    // The list before the step, from the list after it; false, with the list
    // untouched, when it does not match.
    bool revert(std::vector<DocumentEntry>& list) const;
};

// One undoable step.
struct HistoryEntry {
    OperationKind kind = OperationKind::Import;  // what recorded it
    std::string label;                           // English description of the step
    StepChanges changes;                         // what it changed in the entry list
};

struct OperationHistory {
    std::vector<HistoryEntry> entries;  // recorded steps, oldest first
    std::uint64_t cursor = 0;           // steps applied; undo takes back entries[cursor - 1]

    // Drops the redo tail, appends the step and moves the cursor to the end.
    void push(OperationKind kind, std::string label, StepChanges changes);
    // The same from the whole lists before and after the step.
    void push(OperationKind kind, std::string label, const std::vector<DocumentEntry>& before,
              const std::vector<DocumentEntry>& after);
    // The step to undo (cursor moved back), or null.
    const HistoryEntry* step_undo();
    // The step to redo (cursor moved forward), or null.
    const HistoryEntry* step_redo();
    void clear();
};

// "Import", "Replace", "Delete", "Rename"; "Unknown" for other values.
const char* operation_kind_label(OperationKind kind);

}  // namespace zedireve::app
