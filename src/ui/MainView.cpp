// The main view's frame: task completions, the root window, the workspace
// switcher, the explorer's panels and the status bar.

#include "ui/MainView.h"

#include <algorithm>
#include <cstdio>

namespace zedireve::ui {

std::string format_bytes_short(std::uint64_t bytes) {
    char buffer[64];
    constexpr std::uint64_t kKiB = 1024;
    constexpr std::uint64_t kMiB = kKiB * 1024;
    constexpr std::uint64_t kGiB = kMiB * 1024;
    if (bytes < kKiB) {
        std::snprintf(buffer, sizeof buffer, "%llu B", static_cast<unsigned long long>(bytes));
    } else if (bytes < kMiB) {
        std::snprintf(buffer, sizeof buffer, "%.1f KiB", static_cast<double>(bytes) / static_cast<double>(kKiB));
    } else if (bytes < kGiB) {
        std::snprintf(buffer, sizeof buffer, "%.2f MiB", static_cast<double>(bytes) / static_cast<double>(kMiB));
    } else {
        std::snprintf(buffer, sizeof buffer, "%.2f GiB", static_cast<double>(bytes) / static_cast<double>(kGiB));
    }
    return buffer;
}

float explorer_panel_height(float remaining_height) {
    return std::max(kMinPanelHeight, remaining_height - kStatusBarHeight - kStatusBarGap);
}

float center_panel_width(float available_width, bool show_inspector, float inspector_width) {
    const float reserve = show_inspector ? inspector_width + kInspectorGap : 0.0f;
    return std::max(kMinCenterWidth, available_width - reserve);
}

EmptyCardPlacement empty_card_placement(float available_width, float available_height) {
    EmptyCardPlacement card;
    card.width = std::min(available_width - 40.0f, 520.0f);
    card.offset_x = std::max(0.0f, (available_width - card.width) * 0.5f);
    card.offset_y = std::max(40.0f, (available_height - 260.0f) * 0.38f);
    return card;
}

std::uint64_t selected_bytes(const std::vector<app::DocumentEntry>& entries,
                             const std::unordered_set<std::uint64_t>& selected_ids) {
    std::uint64_t total = 0;
    if (selected_ids.empty()) return total;
    for (const app::DocumentEntry& e : entries) {
        if (!selected_ids.contains(e.id)) continue;
        if (e.has_staged_file) {
            total += e.staged_size;
        } else {
            const std::uint64_t sectors = e.archive_size != 0 ? e.archive_size : e.streaming_size;
            total += sectors * 2048;
        }
    }
    return total;
}

}  // namespace zedireve::ui
