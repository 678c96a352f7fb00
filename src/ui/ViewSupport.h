#pragma once
// What every view draws with: the toast lifetime, the palette's colours, the
// translated texts and byte sizes.

#include <cstdint>
#include <string>

#include "ui/Theme.h"

namespace zedireve::app {
class LocalizationManager;
struct DocumentEntry;
}  // namespace zedireve::app

namespace zedireve::ui {

// Lifetime of every toast, in seconds.
inline constexpr double kToastSeconds = 5.0;

// The palette's colour of a slot.
const ImVec4& theme_color(ThemeColor slot);

// The localization manager of the process: the one way the UI reaches it, for
// texts (tr, tr_c, trf) and for loading and choosing the language.
app::LocalizationManager& loc();
// tr(key) followed by an ImGui id ("###Id"), which keeps the widget's id
// whatever the language, e.g. "Rename entry###RenameModal".
std::string loc_label(const char* key, const char* id);

// Bytes of an entry's data: its staged size, else its archive size (or, when
// 0, its streaming size) in sectors.
std::uint64_t entry_byte_size(const app::DocumentEntry& entry);

// "512 B", "1.5 KiB", "2.00 MiB", "3.00 GiB": unit by powers of 1,024.
std::string format_bytes_short(std::uint64_t bytes);

}  // namespace zedireve::ui
