#pragma once
// Pieces shared between the Windows platform sources and reached by their tests.

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shtypes.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fs/windows/WindowsText.h"
#include "platform/Platform.h"
#include "platform/PlatformCommon.h"

struct IShellItem;

namespace zedireve::platform::detail {

// --- text (Text.cpp; UTF-16 to UTF-8 is fs::wide_to_utf8) ---
// UTF-8 -> UTF-16 through the system, without strict mode: malformed input
// becomes U+FFFD; an embedded NUL is converted like any other character.
// Empty text, or text the system refuses, gives empty text.
std::wstring utf8_to_wide(const std::string& text);
// The first two characters of a locale name, lower-cased, when both are ASCII letters; "en" otherwise.
std::string language_from_locale_name(const std::wstring& name);

// --- paths (Paths.cpp) ---
// The running executable's full name, read into a buffer of `initial`
// characters that doubles while the name is cut short; empty on failure.
std::wstring module_file_name(std::size_t initial = 260);
// The five locations for an executable folder and the local application-data
// folder (empty when the system has none).
SystemPaths system_paths_for(const std::filesystem::path& exe_dir, const std::filesystem::path& local_app_data);

// --- shell (Shell.cpp) ---
// Explorer's parameters for showing the file selected: /select,"path".
std::wstring reveal_parameters(const std::filesystem::path& file);

// --- dialogs (gui/windows/Dialogs.cpp, zedireve_platform_gui) ---
// The filters in the dialog's wide form. `specs` points into `labels` and
// `patterns`, which are reserved before they are filled, so the pointers hold
// for as long as the storage lives (also after a move).
struct WideFilterStorage {
    std::vector<std::wstring> labels;
    std::vector<std::wstring> patterns;
    std::vector<COMDLG_FILTERSPEC> specs;
};
WideFilterStorage build_filter_specs(const std::vector<FileFilterSpec>& filters);
// The item's file-system path; nothing for an item without one.
std::optional<std::filesystem::path> path_from_shell_item(IShellItem* item);

// --- window (gui/windows/Window.cpp, zedireve_platform_gui) ---
using SetWindowAttribute = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
// Asks for the dark (or light) caption with attribute 20, and with 19 when
// the system refuses 20 (builds of Windows 10 before 20H1).
void set_dark_caption(HWND window, bool dark, SetWindowAttribute set_attribute);

}  // namespace zedireve::platform::detail
