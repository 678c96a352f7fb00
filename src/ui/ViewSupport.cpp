/*
 * Small helpers shared by the views: palette lookup, the localization singleton, labels with
 * stable ids, an entry's byte size and a short size text.
 */
#include "ui/ViewSupport.h"

#include <imgui.h>

#include <cstdio>

#include "app/DocumentEntry.h"
#include "app/Localization.h"
#include "core/BinaryIO.h"

namespace zedireve::ui {

// The slot's enumerator value is the palette index, so the enum order must match the palette's
// order.
const ImVec4& theme_color(ThemeColor slot) { return theme_palette()[static_cast<int>(slot)]; }

app::LocalizationManager& loc() { return app::Localization::instance(); }

std::string loc_label(const char* key, const char* id) { return loc().tr(key) + id; }

std::uint64_t entry_byte_size(const app::DocumentEntry& entry) {
    if (entry.has_staged_file) return entry.staged_size;
    // Archive size 0 falls back to the streaming size, and both are sector counts. When both are 0
    // the result is 0.
    const std::uint64_t sectors = entry.archive_size != 0 ? entry.archive_size : entry.streaming_size;
    return sectors * core::kSectorSize;
}

std::string format_bytes_short(std::uint64_t bytes) {
    constexpr std::uint64_t kKiB = 1024;
    constexpr std::uint64_t kMiB = kKiB * 1024;
    constexpr std::uint64_t kGiB = kMiB * 1024;
    const double b = static_cast<double>(bytes);
    char buffer[64];
    // Each branch divides by its unit. For example, 1536 gives 1.5 and prints "1.5 KiB", while
    // 1023 stays "1023 B".
    if (bytes < kKiB) {
        std::snprintf(buffer, sizeof buffer, "%llu B", static_cast<unsigned long long>(bytes));
    } else if (bytes < kMiB) {
        std::snprintf(buffer, sizeof buffer, "%.1f KiB", b / static_cast<double>(kKiB));
    } else if (bytes < kGiB) {
        std::snprintf(buffer, sizeof buffer, "%.2f MiB", b / static_cast<double>(kMiB));
    } else {
        std::snprintf(buffer, sizeof buffer, "%.2f GiB", b / static_cast<double>(kGiB));
    }
    return buffer;
}

}  // namespace zedireve::ui
