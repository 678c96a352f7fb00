#pragma once
// Pieces shared between the platform sources and reached by their tests.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/PlatformCommon.h"

namespace zedireve::platform::detail {


// exe_dir/assets, else exe_dir/../assets, else exe_dir/../share/zedireve/assets,
// the first that exists; exe_dir/assets when none does.
std::filesystem::path assets_dir_for(const std::filesystem::path& exe_dir);

// --- child processes (Spawn.cpp); argument vectors, never a shell ---
std::optional<std::filesystem::path> find_on_path(const std::string& program);

struct ProcessOutput {
    bool started = false;  // the program could be started
    int exit_status = -1;  // exit code, or -1 when it did not exit normally
    std::string output;    // everything it wrote to standard output
};
// Runs the program and waits for it, collecting its standard output.
ProcessOutput run_and_capture(const std::vector<std::string>& argv);
// Starts the program without waiting; a detached thread reaps it and then calls
// on_exit (when given) with its exit code, -1 when it did not exit normally.
bool spawn_detached(const std::vector<std::string>& argv, std::function<void(int)> on_exit = {});

// --- dialogs (gui/Dialogs.cpp, zedireve_platform_gui) ---
enum class DialogKind { PickFolder, OpenFile, SaveFile, OpenFiles };
enum class DialogTool { None, Zenity, KDialog };

struct DialogRequest {
    DialogKind kind = DialogKind::OpenFile;
    std::string title;                    // UTF-8, may be empty
    std::string default_name;             // save dialog only
    std::vector<FileFilterSpec> filters;  // first one preselected
    unsigned long owner_window = 0;       // X11 window id, 0 when unknown
};

// "*.img" -> "*.[iI][mM][gG]"; characters other than ASCII letters stay.
std::string case_insensitive_glob(const std::string& pattern);
// kdialog on KDE when it is installed, else zenity, else kdialog, else None.
DialogTool choose_dialog_tool();
std::vector<std::string> build_dialog_args(DialogTool tool, const DialogRequest& request);
// Paths from the dialog's standard output; nothing unless it exited with 0.
std::vector<std::filesystem::path> parse_dialog_output(DialogKind kind, int exit_status, const std::string& output);
std::vector<std::filesystem::path> run_dialog(const DialogRequest& request);

// --- shell (Shell.cpp) ---
// "file://" and the percent-encoded absolute path.
std::string file_uri(const std::filesystem::path& absolute);

// --- window (gui/Window.cpp, gui/WindowIconData.cpp, zedireve_platform_gui) ---
// The X11 window id of a GLFWwindow*, 0 when there is none.
unsigned long x11_window_id(void* window);

struct IconImage {
    int size;                    // width and height in pixels
    const unsigned char* png;    // PNG file bytes
    std::size_t png_size;
};
// The program's icon at 16, 24, 32, 48, 64, 128 and 256 pixels (gui/WindowIconData.cpp).
const std::vector<IconImage>& window_icon_images();

}  // namespace zedireve::platform::detail
