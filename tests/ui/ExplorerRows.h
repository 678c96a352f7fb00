#pragma once
// Finding the explorer table's rows in headless frames: the table's child
// window below a host window, the id of a row's selectable, a point over it,
// and a double-click. Header only.

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdint>
#include <optional>
#include <string>

#include "support/HeadlessGui.h"

namespace zedireve::ui::explorer_rows {

// The table's child window among the windows whose name starts with `host`
// ("Host", or "##MainRootWindow" for the whole main view).
inline ImGuiWindow* table_window(const std::string& host) {
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
        const std::string name = w->Name;
        if (name.rfind(host + "/", 0) == 0 && name.find("/##ArchiveExplorerTable_") != std::string::npos) return w;
    }
    return nullptr;
}

// Id of the selectable of the row of `entry_id`, as the table builds it.
inline ImGuiID row_item_id(ImGuiWindow* table, std::uint64_t entry_id) {
    const ImGuiID table_id = table->ParentWindow->GetID("##ArchiveExplorerTable");
    const int key = static_cast<int>(entry_id & 0x7FFFFFFFu);
    const ImGuiID seed = ImHashData(&key, sizeof key, table_id);
    const std::string label = "##row_" + std::to_string(entry_id);
    return ImHashStr(label.c_str(), 0, seed);
}

// A point over the row of `entry_id`, found by hovering down the status column.
inline std::optional<ImVec2> row_point(test::HeadlessGui& gui, const test::HeadlessGui::Draw& draw,
                                       const std::string& host, std::uint64_t entry_id) {
    ImGuiWindow* w = table_window(host);
    if (!w || !w->ParentWindow) return std::nullopt;
    const ImRect column(w->Rect().Min.x + 38.0f, w->Rect().Min.y, w->Rect().Min.x + 41.0f, w->Rect().Max.y);
    return gui.find_item(row_item_id(w, entry_id), column, draw, 3.0f);
}

inline void double_click(test::HeadlessGui& gui, ImVec2 pos, const test::HeadlessGui::Draw& draw) {
    gui.click(pos, draw);
    gui.set_mouse_down(true);
    gui.frame(draw);
    gui.set_mouse_down(false);
    gui.frame(draw);
}

}  // namespace zedireve::ui::explorer_rows
