// File and folder choosers through zenity, or kdialog on KDE. The dialog runs
// as a child process and prints the chosen paths, one a line; the call blocks
// until it closes, like a modal dialog.

#include <cstdlib>
#include <cstring>

#include "platform/Platform.h"
#include "platform/linux/LinuxDetail.h"

namespace zedireve::platform {
namespace stdfs = std::filesystem;

namespace detail {
namespace {

// Filter labels lose the characters that separate fields in the tools' syntax.
std::string clean_label(const std::string& label) {
    std::string out = label;
    for (char& c : out) {
        // '|' splits label from globs in both tools' filter text, and '\n' splits kdialog's filter
        // lines; a space keeps the rest of the label readable.
        if (c == '|' || c == '\n') c = ' ';
    }
    return out;
}

// "*.dff;*.txd" -> "*.[dD][fF][fF] *.[tT][xX][dD]"
std::string glob_list(const std::string& pattern) {
    std::string out;
    std::size_t start = 0;
    // The <= lets a piece after the last ';' be read. Pieces are trimmed of spaces, and a blank
    // one, as in "*.dff;;", adds nothing. When no ';' is left, end is the size and start becomes
    // size + 1, which ends the loop.
    while (start <= pattern.size()) {
        std::size_t end = pattern.find(';', start);
        if (end == std::string::npos) end = pattern.size();
        std::string one = pattern.substr(start, end - start);
        const std::size_t first = one.find_first_not_of(' ');
        const std::size_t last = one.find_last_not_of(' ');
        if (first != std::string::npos) {
            if (!out.empty()) out += ' ';
            out += case_insensitive_glob(one.substr(first, last - first + 1));
        }
        start = end + 1;
    }
    return out;
}

void add_zenity_args(std::vector<std::string>& args, const DialogRequest& r) {
    // Assigning replaces anything already in args, so the vector the caller passes may hold
    // anything.
    args = {"zenity", "--file-selection", "--title=" + r.title};
    // An owner of 0 means no X11 window is known, so the dialog opens unattached and not modal.
    if (r.owner_window != 0) {
        args.push_back("--modal");
        args.push_back("--attach=" + std::to_string(r.owner_window));
    }
    switch (r.kind) {
        case DialogKind::PickFolder:
            args.push_back("--directory");
            // Returning here keeps the filter flags off a folder chooser.
            return;  // no type list for folders
        case DialogKind::OpenFile:
            break;
        case DialogKind::OpenFiles:
            args.push_back("--multiple");
            // The separator is a newline so that parse_dialog_output can split the chosen paths
            // the same way for both tools.
            args.push_back("--separator=\n");
            break;
        case DialogKind::SaveFile:
            args.push_back("--save");
            args.push_back("--confirm-overwrite");
            if (!r.default_name.empty()) args.push_back("--filename=" + r.default_name);
            break;
    }
    for (const FileFilterSpec& f : r.filters) {
        // zenity's syntax is "label | globs", for example "DFF (*.dff) | *.[dD][fF][fF]".
        args.push_back("--file-filter=" + clean_label(f.label) + " | " + glob_list(f.pattern));
    }
}

void add_kdialog_args(std::vector<std::string>& args, const DialogRequest& r) {
    args = {"kdialog", "--title", r.title};
    if (r.owner_window != 0) {
        args.push_back("--attach");
        args.push_back(std::to_string(r.owner_window));
    }
    if (r.kind == DialogKind::PickFolder) {
        args.push_back("--getexistingdirectory");
        return;
    }
    // With no default name, the chooser starts in ".".
    std::string start = ".";
    if (r.kind == DialogKind::SaveFile) {
        args.push_back("--getsavefilename");  // asks before overwriting by itself
        // A name such as "-x.txt" becomes "./-x.txt", so kdialog cannot read it as an option.
        if (!r.default_name.empty()) start = r.default_name[0] == '-' ? "./" + r.default_name : r.default_name;
    } else {
        args.push_back("--getopenfilename");
    }
    args.push_back(start);
    // KDE filter syntax: one "globs|label" a line.
    std::string filter;
    for (const FileFilterSpec& f : r.filters) {
        if (!filter.empty()) filter += '\n';
        // kdialog's order is the reverse of zenity's, with globs before the label.
        filter += glob_list(f.pattern) + "|" + clean_label(f.label);
    }
    if (!filter.empty()) args.push_back(filter);
    // --separate-output prints one path per line, which is what parse_dialog_output splits on.
    if (r.kind == DialogKind::OpenFiles) {
        args.push_back("--multiple");
        args.push_back("--separate-output");
    }
}

}  // namespace

std::string case_insensitive_glob(const std::string& pattern) {
    if (pattern == "*.*") return "*";  // every file, also one without a dot
    std::string out;
    out.reserve(pattern.size() * 4);
    // Each ASCII letter becomes a bracket pair of both cases, so "*.Dff" gives "*.[dD][fF][fF]".
    // That is four characters per letter, hence the reserve. Every other byte, non-ASCII included,
    // is copied unchanged.
    for (char c : pattern) {
        const bool lower = c >= 'a' && c <= 'z';
        const bool upper = c >= 'A' && c <= 'Z';
        if (!lower && !upper) {
            out += c;
            continue;
        }
        const char l = lower ? c : static_cast<char>(c - 'A' + 'a');
        const char u = static_cast<char>(l - 'a' + 'A');
        out += '[';
        out += l;
        out += u;
        out += ']';
    }
    return out;
}

DialogTool choose_dialog_tool() {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    // XDG_CURRENT_DESKTOP may list several desktops, such as "KDE:plasma", so a substring match is
    // used.
    const bool kde = desktop && std::strstr(desktop, "KDE") != nullptr;
    const bool have_kdialog = find_on_path("kdialog").has_value();
    // The order is kdialog on KDE, otherwise zenity, otherwise kdialog anywhere. For example,
    // GNOME with only kdialog installed still gets KDialog.
    if (kde && have_kdialog) return DialogTool::KDialog;
    if (find_on_path("zenity")) return DialogTool::Zenity;
    return have_kdialog ? DialogTool::KDialog : DialogTool::None;
}

std::vector<std::string> build_dialog_args(DialogTool tool, const DialogRequest& request) {
    std::vector<std::string> args;
    // DialogTool::None leaves args empty; run_dialog returns before building them in that case.
    if (tool == DialogTool::Zenity) add_zenity_args(args, request);
    if (tool == DialogTool::KDialog) add_kdialog_args(args, request);
    return args;
}

std::vector<stdfs::path> parse_dialog_output(DialogKind kind, int exit_status, const std::string& output) {
    std::vector<stdfs::path> paths;
    // A nonzero status gives no paths, so callers see cancel and failure alike.
    if (exit_status != 0) return paths;  // cancelled, closed or failed
    std::string text = output;
    // Only the one newline the tool prints after its output is removed.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // For single choices, the rest of the text is taken as one path.
    if (kind != DialogKind::OpenFiles) {
        if (!text.empty()) paths.push_back(from_utf8(text));
        return paths;
    }
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        // Empty lines add no path.
        if (end > start) paths.push_back(from_utf8(text.substr(start, end - start)));
        start = end + 1;
    }
    return paths;
}

// The tool is chosen again on each call, so PATH and the environment are read every time.
std::vector<stdfs::path> run_dialog(const DialogRequest& request) {
    const DialogTool tool = choose_dialog_tool();
    if (tool == DialogTool::None) return {};
    const ProcessOutput run = run_and_capture(build_dialog_args(tool, request));
    // A tool that could not be started gives no paths, the same result as a cancel.
    if (!run.started) return {};
    return parse_dialog_output(request.kind, run.exit_status, run.output);
}

}  // namespace detail

namespace {

std::optional<stdfs::path> run_single(detail::DialogRequest request, void* owner) {
    // owner_window is filled here, not by the callers, which pass 0 in their requests.
    request.owner_window = detail::x11_window_id(owner);
    std::vector<stdfs::path> paths = detail::run_dialog(request);
    if (paths.empty()) return std::nullopt;
    // Only the first path is kept; the single kinds produce at most one.
    return std::move(paths.front());
}

}  // namespace

std::optional<stdfs::path> pick_folder_dialog(void* owner, const std::string& title) {
    return run_single({detail::DialogKind::PickFolder, title, {}, {}, 0}, owner);
}

std::optional<stdfs::path> open_file_dialog(void* owner, const std::string& title,
                                         const std::vector<FileFilterSpec>& filters) {
    return run_single({detail::DialogKind::OpenFile, title, {}, filters, 0}, owner);
}

std::optional<stdfs::path> save_file_dialog(void* owner, const std::string& title, const std::string& default_name,
                                         const std::vector<FileFilterSpec>& filters) {
    return run_single({detail::DialogKind::SaveFile, title, default_name, filters, 0}, owner);
}

std::vector<stdfs::path> open_files_dialog(void* owner, const std::string& title,
                                        const std::vector<FileFilterSpec>& filters) {
    // The owner is set directly here, because every chosen path is returned.
    return detail::run_dialog(
        {detail::DialogKind::OpenFiles, title, {}, filters, detail::x11_window_id(owner)});
}

}  // namespace zedireve::platform
