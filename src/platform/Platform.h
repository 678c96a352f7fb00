#pragma once
// What the workbench needs of the operating system, behind plain functions.
// One header; the sources come in two forms, linux/ and windows/ (the build
// takes the running system's):
//   Text.cpp         UTF-8 text -> path, the user's language
//                    (path -> UTF-8 text is fs::path_to_utf8, in Common.cpp)
//   Paths.cpp        executable, data, backup, settings and asset locations
//   Memory.cpp       large pages for large fresh buffers
//   Shell.cpp        opening folders and revealing files in the file manager
//   Spawn.cpp        child processes without a shell (Linux)
//   Common.cpp       asset paths, path text checks
//   gui/*/Dialogs.cpp  file and folder choosers (zenity or kdialog; the common item dialogs)
//   gui/*/Window.cpp   native handle, window icon and title bar variant
//   gui/*/Fonts.cpp    the system's fallback fonts
// The disk itself (opening, replacing, stamps, locks) is the fs layer's.
// The gui/ sources form zedireve_platform_gui (GLFW; X11 or DWM), which only
// the user interface links; the rest is zedireve_platform.
// Every function may run on any thread except the dialogs and the window
// functions, which belong to the user-interface thread.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zedireve::platform {

// The path's native text as UTF-8; invalid sequences (bytes on Linux, unpaired
// surrogates on Windows) become U+FFFD.
std::string to_utf8(const std::filesystem::path& path);
// to_utf8 of the path's last component, for messages that name a file.
std::string file_name_utf8(const std::filesystem::path& path);
// A path whose native text is the text: its bytes on Linux, its UTF-16 form on Windows.
std::filesystem::path from_utf8(const std::string& text);
// Two lower-case ASCII letters from LC_ALL, LC_MESSAGES or LANG (the user's
// default locale name on Windows); "en" otherwise.
std::string detect_system_language();

struct SystemPaths {
    std::filesystem::path exe_dir;        // folder of the running executable
    std::filesystem::path data_dir;       // per-user data folder ("ZEDIreve"; under LocalAppData on Windows)
    std::filesystem::path backup_dir;     // data_dir / "backups"
    std::filesystem::path settings_file;  // data_dir / "settings.json"
    std::filesystem::path assets_dir;     // read-only fonts and locale files
};

// Works the locations out afresh on each call; creates nothing.
SystemPaths get_system_paths();
// assets_dir/relative; callers test its existence. Never under the current folder.
std::filesystem::path resolve_asset_path(const std::string& relative);

// Asks the system to back the whole 2 MiB pages of [data, data + bytes) with
// large pages when they are first written, so that filling a large fresh
// buffer takes a few page faults instead of one per 4 KiB. Advice only: the
// memory and its contents are the same whether or not the system follows it.
// Nothing to do on Windows, whose large pages need a privilege.
void prefer_large_pages(void* data, std::size_t bytes);

// Whether `path` is absolute, a \\?\ path on Windows included (which the
// standard library counts as relative).
bool is_absolute_path(const std::filesystem::path& path);


// True when the file manager was started on the absolute folder path.
bool open_directory_in_file_manager(const std::filesystem::path& directory);
// True when the file manager was asked to show the file selected.
bool reveal_in_file_manager(const std::filesystem::path& file);

#ifdef _WIN32
// The program's arguments split from a wide command line (GetCommandLineW),
// each in UTF-8; element 0 is the program. Empty when it cannot be split.
std::vector<std::string> command_line_utf8_arguments(const wchar_t* command_line);
#endif

// --- zedireve_platform_gui ---
struct FileFilterSpec {
    std::string label;    // shown in the type list, e.g. "JSON Files (*.json)"
    std::string pattern;  // patterns separated by ';', e.g. "*.dff;*.txd"
};

// The handle that the dialogs and apply_dark_title_bar take, for a GLFWwindow*:
// its HWND on Windows, the GLFWwindow* itself on Linux; null for null.
void* native_window_handle(void* glfw_window);

// Called after glfwInit. On Windows, keeps the game-controller library GLFW
// loaded in memory for the rest of the process: glfwTerminate unloads it while
// Wine's form of it still runs a thread of its own in that code. Nothing on Linux.
void keep_controller_library_loaded();

// Blocking dialogs; `owner` is native_window_handle of the main window. Nothing on cancel.
std::optional<std::filesystem::path> pick_folder_dialog(void* owner, const std::string& title);
std::optional<std::filesystem::path> open_file_dialog(void* owner, const std::string& title,
                                                      const std::vector<FileFilterSpec>& filters);
std::optional<std::filesystem::path> save_file_dialog(void* owner, const std::string& title,
                                                      const std::string& default_name,
                                                      const std::vector<FileFilterSpec>& filters);
std::vector<std::filesystem::path> open_files_dialog(void* owner, const std::string& title,
                                                     const std::vector<FileFilterSpec>& filters);

// Sets the window icon and asks for a dark (or light) title bar; `window` is
// native_window_handle of the window.
void apply_dark_title_bar(void* window, bool dark);

// The system's fonts that stand in for the program's own when those are missing.
struct SystemFonts {
    std::filesystem::path ui;       // Segoe UI (segoeui.ttf); DejaVu Sans on Linux
    std::filesystem::path heading;  // Segoe UI Semibold (seguisb.ttf); DejaVu Sans Bold
    std::filesystem::path mono;     // Consolas (consola.ttf); DejaVu Sans Mono
};
// Files in the system's font folder; they may not exist.
SystemFonts system_fallback_fonts();

}  // namespace zedireve::platform
