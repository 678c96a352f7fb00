#include "app/OperationHistory.h"

namespace zedireve::app {

void OperationHistory::push(OperationKind kind, std::string label, std::vector<DocumentEntry> before,
                            std::vector<DocumentEntry> after) {
    if (cursor < entries.size()) entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(cursor), entries.end());
    entries.push_back(HistoryEntry{kind, std::move(label), std::move(before), std::move(after)});
    cursor = entries.size();
}

const HistoryEntry* OperationHistory::step_undo() {
    if (cursor == 0) return nullptr;
    --cursor;
    return &entries[cursor];
}

const HistoryEntry* OperationHistory::step_redo() {
    if (cursor >= entries.size()) return nullptr;
    return &entries[cursor++];
}

void OperationHistory::clear() {
    entries.clear();
    cursor = 0;
}

const char* operation_kind_label(OperationKind kind) {
    switch (kind) {
        case OperationKind::Import: return "Import";
        case OperationKind::Replace: return "Replace";
        case OperationKind::Delete: return "Delete";
        case OperationKind::Rename: return "Rename";
    }
    return "Unknown";
}

const char* change_state_label(EntryChangeState state) {
    switch (state) {
        case EntryChangeState::Clean: return "Clean";
        case EntryChangeState::Added: return "Added";
        case EntryChangeState::Replaced: return "Replaced";
        case EntryChangeState::Renamed: return "Renamed";
        case EntryChangeState::Deleted: return "Deleted";
    }
    return "Unknown";
}

}  // namespace zedireve::app
