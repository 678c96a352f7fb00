/*
 * Records steps on the document's entry list as sparse change sets, replays or takes them back,
 * and keeps the undo stack. Before changing anything, apply and revert check that the list is the
 * one the step expects, and leave it untouched when it is not. They then rebuild the list in
 * place. The history's cursor divides applied steps from redoable ones, and recording a new step
 * discards the redoable ones.
 */
#include "app/OperationHistory.h"

namespace zedireve::app {
namespace {

// Removals stand at distinct positions of the list before the step, in order.
bool removals_in_order(const StepChanges& c) {
    for (std::size_t k = 0; k < c.removed.size(); ++k) {
        // Positions must be strictly ascending and inside the old list, so a duplicate or unsorted
        // removal fails every check.
        if (c.removed[k].position >= c.size_before) return false;
        if (k > 0 && c.removed[k].position <= c.removed[k - 1].position) return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Step changes

StepChanges StepChanges::between(const std::vector<DocumentEntry>& before, const std::vector<DocumentEntry>& after) {
    StepChanges c;
    c.size_before = before.size();
    std::size_t j = 0;
    for (std::size_t i = 0; i < before.size(); ++i) {
        // Ids are matched greedily in order. For before [A,B,C] and after [A,C,D], B is removed at
        // 1, C is kept and D is appended. A moved entry shows up as a removal plus an append.
        if (j < after.size() && before[i].id == after[j].id) {
            if (!(before[i] == after[j])) c.edited.push_back(EntryEdit{i, before[i], after[j]});
            ++j;
        } else {
            c.removed.push_back(EntryRemoval{i, before[i]});
        }
    }
    // Whatever in `after` was never matched is the appended tail.
    c.appended.assign(after.begin() + static_cast<std::ptrdiff_t>(j), after.end());
    return c;
}

bool StepChanges::matches_before(const std::vector<DocumentEntry>& list) const {
    if (list.size() != size_before || !removals_in_order(*this)) return false;
    for (const EntryEdit& e : edited)
        if (e.position >= list.size() || list[e.position].id != e.before.id) return false;
    // Removal positions are already bounded by removals_in_order, so indexing is safe here.
    for (const EntryRemoval& r : removed)
        if (list[r.position].id != r.entry.id) return false;
    return true;
}

bool StepChanges::matches_after(const std::vector<DocumentEntry>& list) const {
    if (!removals_in_order(*this) || list.size() != size_after()) return false;
    // The kept entries come first, followed by the appended tail.
    const std::size_t kept = list.size() - appended.size();
    for (std::size_t k = 0; k < appended.size(); ++k)
        if (list[kept + k].id != appended[k].id) return false;
    // An edited entry stands after the step as many places earlier as the
    // step removed entries ahead of it.
    std::size_t removed_ahead = 0;
    for (const EntryEdit& e : edited) {
        while (removed_ahead < removed.size() && removed[removed_ahead].position < e.position) ++removed_ahead;
        // With removals at 1 and 3, an edit recorded at 4 now stands at 2.
        const std::size_t now = e.position - removed_ahead;
        if (e.position < removed_ahead || now >= kept || list[now].id != e.after.id) return false;
    }
    return true;
}

bool StepChanges::apply(std::vector<DocumentEntry>& list) const {
    if (!matches_before(list)) return false;
    // Edits go first, while positions still mean the old list.
    for (const EntryEdit& e : edited) list[e.position] = e.after;
    if (!removed.empty()) {
        // Entries before the first removal never move, so compaction starts there.
        std::size_t kept = removed.front().position;
        std::size_t next = 0;  // next entry of `removed`
        for (std::size_t i = kept; i < list.size(); ++i) {
            if (next < removed.size() && removed[next].position == i) {
                ++next;
                continue;
            }
            list[kept++] = std::move(list[i]);
        }
        list.resize(kept);
    }
    list.insert(list.end(), appended.begin(), appended.end());
    return true;
}

bool StepChanges::revert(std::vector<DocumentEntry>& list) const {
    if (!matches_after(list)) return false;
    list.resize(list.size() - appended.size());
    if (!removed.empty()) {
        // Spread the kept entries out from the back, filling the gaps.
        std::size_t from = list.size();
        // Growing by the removal count makes room for the entries put back.
        list.resize(list.size() + removed.size());
        std::size_t to = list.size();
        for (std::size_t k = removed.size(); k-- > 0;) {
            while (to - 1 > removed[k].position) list[--to] = std::move(list[--from]);
            list[--to] = removed[k].entry;
        }
    }
    // Edits are undone last, once every entry is back at its pre-step position.
    for (const EntryEdit& e : edited) list[e.position] = e.before;
    return true;
}

// ---------------------------------------------------------------------------
// History

void OperationHistory::push(OperationKind kind, std::string label, StepChanges changes) {
    // A push after undos discards the undone steps, so they can no longer be redone.
    if (cursor < entries.size()) entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(cursor), entries.end());
    entries.push_back(HistoryEntry{kind, std::move(label), std::move(changes)});
    cursor = entries.size();
}

void OperationHistory::push(OperationKind kind, std::string label, const std::vector<DocumentEntry>& before,
                            const std::vector<DocumentEntry>& after) {
    push(kind, std::move(label), StepChanges::between(before, after));
}

const HistoryEntry* OperationHistory::step_undo() {
    if (cursor == 0) return nullptr;
    --cursor;
    return &entries[cursor];
}

const HistoryEntry* OperationHistory::step_redo() {
    if (cursor >= entries.size()) return nullptr;
    // Returns the step at the cursor, then counts it as applied.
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
    // Reached only for values outside the enumeration.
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
