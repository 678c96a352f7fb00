/*
 * Checks the Linux file dialogs, which run zenity or kdialog as child programs. It covers pattern
 * conversion to case-insensitive globs, the argument vector for each tool and dialog kind, parsing
 * of the child's output and exit status, which descriptors children inherit, and the choice of
 * tool from the desktop variable and PATH. FakeTools makes PATH a temporary folder of shell
 * scripts that record their arguments and print canned output, so the public dialog functions run
 * end to end without a real dialog.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>

#include "support/TestEnv.h"
#include "platform/Platform.h"
#include "platform/linux/LinuxDetail.h"

namespace zedireve::platform {
namespace {

namespace stdfs = std::filesystem;
using detail::DialogKind;
using detail::DialogRequest;
using detail::DialogTool;
using Args = std::vector<std::string>;

// In the cases below the second pattern "*.*" becomes plain "*", so files without an extension
// match it too.
const std::vector<FileFilterSpec> kImgFilters = {{"IMG Archives (*.img)", "*.img"}, {"All Files (*.*)", "*.*"}};

TEST(Dialogs, CaseInsensitiveGlobs) {
    // Each letter becomes a bracket pair holding both cases, while *, ?, dots, digits and
    // underscores pass through unchanged, as "a_1?.TxD" shows.
    const std::pair<std::string, std::string> cases[] = {
        {"*.img", "*.[iI][mM][gG]"},
        {"*.IMG", "*.[iI][mM][gG]"},
        {"*.*", "*"},  // all files, also those without a dot
        {"*.*.bak", "*.*.[bB][aA][kK]"},
        {"a_1?.TxD", "[aA]_1?.[tT][xX][dD]"},
        {"", ""},
    };
    for (const auto& [pattern, glob] : cases) EXPECT_EQ(detail::case_insensitive_glob(pattern), glob) << pattern;
}

TEST(Dialogs, ArgumentVectors) {
    struct Case { DialogTool tool; DialogRequest request; Args expected; };
    // Zenity gets one --file-filter per filter, with label and glob joined by " | ". A "|" in a
    // label becomes a space, and a ";" list of patterns becomes space-separated globs. A nonzero
    // parent id adds --modal and --attach, and picking a folder drops the filters. Kdialog gets a
    // start path of ".", or "./name" for a save default, which keeps a name starting with "-" from
    // looking like an option. Its filters are joined as glob|label lines. With no tool the vector
    // is empty.
    const Case cases[] = {
        {DialogTool::Zenity, {DialogKind::OpenFile, "Open IMG", "", kImgFilters, 0},
         {"zenity", "--file-selection", "--title=Open IMG", "--file-filter=IMG Archives (*.img) | *.[iI][mM][gG]",
          "--file-filter=All Files (*.*) | *"}},
        {DialogTool::Zenity, {DialogKind::OpenFiles, "Import", "", {{"GTA | Assets", "*.dff; *.txd"}}, 0},
         {"zenity", "--file-selection", "--title=Import", "--multiple", "--separator=\n",
          "--file-filter=GTA   Assets | *.[dD][fF][fF] *.[tT][xX][dD]"}},
        {DialogTool::Zenity, {DialogKind::SaveFile, "", "new_archive.img", {}, 77},
         {"zenity", "--file-selection", "--title=", "--modal", "--attach=77", "--save", "--confirm-overwrite",
          "--filename=new_archive.img"}},
        {DialogTool::Zenity, {DialogKind::SaveFile, "Save", "", kImgFilters, 0},
         {"zenity", "--file-selection", "--title=Save", "--save", "--confirm-overwrite",
          "--file-filter=IMG Archives (*.img) | *.[iI][mM][gG]", "--file-filter=All Files (*.*) | *"}},
        {DialogTool::Zenity, {DialogKind::PickFolder, "Export to", "", kImgFilters, 0},
         {"zenity", "--file-selection", "--title=Export to", "--directory"}},
        {DialogTool::KDialog, {DialogKind::OpenFile, "Open IMG", "", kImgFilters, 0},
         {"kdialog", "--title", "Open IMG", "--getopenfilename", ".",
          "*.[iI][mM][gG]|IMG Archives (*.img)\n*|All Files (*.*)"}},
        {DialogTool::KDialog, {DialogKind::OpenFiles, "Add", "", {}, 5},
         {"kdialog", "--title", "Add", "--attach", "5", "--getopenfilename", ".", "--multiple", "--separate-output"}},
        {DialogTool::KDialog, {DialogKind::SaveFile, "Save", "-x_validation.json", {{"JSON Files (*.json)", "*.json"}}, 0},
         {"kdialog", "--title", "Save", "--getsavefilename", "./-x_validation.json",
          "*.[jJ][sS][oO][nN]|JSON Files (*.json)"}},
        {DialogTool::KDialog, {DialogKind::PickFolder, "Pick", "", {}, 0},
         {"kdialog", "--title", "Pick", "--getexistingdirectory"}},
        {DialogTool::None, {DialogKind::OpenFile, "x", "", {}, 0}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detail::build_dialog_args(c.tool, c.request), c.expected) << c.request.title;
    }
}

TEST(Dialogs, OutputParsing) {
    using Paths = std::vector<stdfs::path>;
    struct Case { DialogKind kind; int status; std::string output; Paths expected; };
    // Only exit status 0 yields paths: a cancel (1), a kill (-1) or any other code gives nothing
    // even when output was printed. A trailing newline is dropped, blank lines between multiple
    // paths are skipped, and spaces, "|" and non-ASCII bytes stay in each path.
    const Case cases[] = {
        {DialogKind::OpenFile, 0, "/games/gta3 copy.img\n", {"/games/gta3 copy.img"}},
        {DialogKind::OpenFile, 0, "/no/newline.img", {"/no/newline.img"}},
        {DialogKind::SaveFile, 0, "/out/caf\xC3\xA9.json\n", {"/out/caf\xC3\xA9.json"}},
        {DialogKind::PickFolder, 0, "\n", {}},
        {DialogKind::OpenFile, 1, "", {}},                  // cancelled
        {DialogKind::OpenFile, -1, "/half\n", {}},          // killed
        {DialogKind::OpenFiles, 0, "/a.dff\n/b c.txd\n\n/d|e.col\n", {"/a.dff", "/b c.txd", "/d|e.col"}},
        {DialogKind::OpenFiles, 5, "/a.dff\n", {}},         // timed out
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detail::parse_dialog_output(c.kind, c.status, c.output), c.expected) << c.output;
    }
}

// A descriptor opened without O_CLOEXEC, as the standard streams open theirs,
// is not inherited by the programs we start.
TEST(Dialogs, ChildrenInheritOnlyTheStandardDescriptors) {
    const int plain = open("/dev/null", O_RDONLY);
    ASSERT_GE(plain, 0);
    // F_DUPFD moves the descriptor to 100 or above, clear of the standard ones, and the copy it
    // makes does not have close-on-exec set.
    const int fd = fcntl(plain, F_DUPFD, 100);
    close(plain);
    ASSERT_GE(fd, 100);
    const std::string fd_path = "/proc/self/fd/" + std::to_string(fd);

    // ls on the child's own descriptor 1 must succeed, which shows the check works; the same ls on
    // the high descriptor must fail because the child never received it.
    const detail::ProcessOutput seen = detail::run_and_capture({"ls", "/proc/self/fd/1"});
    ASSERT_TRUE(seen.started);
    EXPECT_EQ(seen.exit_status, 0);
    const detail::ProcessOutput leaked = detail::run_and_capture({"ls", fd_path});
    ASSERT_TRUE(leaked.started);
    EXPECT_NE(leaked.exit_status, 0);

    // The promise is shared, so the callback keeps it alive however late it runs; the 60-second
    // wait stops a child that is never reaped from hanging the test.
    auto status = std::make_shared<std::promise<int>>();
    std::future<int> reaped = status->get_future();
    ASSERT_TRUE(detail::spawn_detached({"ls", fd_path}, [status](int code) { status->set_value(code); }));
    ASSERT_EQ(reaped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_NE(reaped.get(), 0);
    close(fd);
}

// A folder holding fake dialog programs, made the only entry of PATH.
struct FakeTools {
    test::TempDir dir;
    test::EnvGuard env;
    // PATH holds only the fake folder, so a tool that was not added counts as missing, and
    // clearing XDG_CURRENT_DESKTOP keeps the host's desktop from steering the choice. env is
    // declared after dir, so it is destroyed first and PATH is restored before the folder is
    // removed.
    FakeTools() {
        env.set("PATH", dir.path.c_str());
        env.set("XDG_CURRENT_DESKTOP", nullptr);
    }
    // The program writes its arguments, one a line, to <name>.args, prints `output` and exits with `status`.
    void add(const std::string& name, const std::string& output, int status) {
        const stdfs::path args = dir.path / (name + ".args");
        // Each argument lands on its own line in name.args, so args_of shows the exact vector;
        // output is embedded inside single quotes and so must not itself contain one.
        test::write_file(dir.path / name,
                         "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args.string() +
                             "'\nprintf '%s' '" + output + "'\nexit " + std::to_string(status) + "\n",
                         0755);
    }
    std::string args_of(const std::string& name) { return test::read_file(dir.path / (name + ".args")); }
};

TEST(Dialogs, ToolChoice) {
    struct Case { const char* desktop; bool zenity; bool kdialog; DialogTool expected; };
    // With both tools present, KDE gets kdialog and every other desktop gets zenity. A missing
    // tool falls back to the other, and with neither the result is None.
    const Case cases[] = {
        {"KDE", true, true, DialogTool::KDialog},
        {"GNOME", true, true, DialogTool::Zenity},
        {nullptr, true, true, DialogTool::Zenity},
        {"KDE", true, false, DialogTool::Zenity},
        {nullptr, false, true, DialogTool::KDialog},
        {"KDE", false, false, DialogTool::None},
    };
    for (const Case& c : cases) {
        // A fresh FakeTools per case gives an empty folder and a fresh guard, so nothing from the
        // previous case remains.
        FakeTools tools;
        tools.env.set("XDG_CURRENT_DESKTOP", c.desktop);
        if (c.zenity) tools.add("zenity", "", 0);
        if (c.kdialog) tools.add("kdialog", "", 0);
        EXPECT_EQ(detail::choose_dialog_tool(), c.expected) << (c.desktop ? c.desktop : "-");
    }
}

TEST(Dialogs, SpawnsFakeZenity) {
    {
        FakeTools tools;
        tools.add("zenity", "/games/my archive.img\n", 0);
        // Quotes, $() and backquotes reach the program as they are: no shell in between.
        const std::string title = "Replace 'a b.dff' $(touch pwned) `id` \"x\"";
        EXPECT_EQ(open_file_dialog(nullptr, title, kImgFilters), stdfs::path("/games/my archive.img"));
        EXPECT_EQ(tools.args_of("zenity"),
                  "--file-selection\n--title=" + title +
                      "\n--file-filter=IMG Archives (*.img) | *.[iI][mM][gG]\n--file-filter=All Files (*.*) | *\n");
        // A shell expanding $(touch pwned) would have created this file in the current folder.
        EXPECT_FALSE(stdfs::exists("pwned"));
    }
    {
        FakeTools tools;
        tools.add("zenity", "/a.dff\n/b.txd\n", 0);
        EXPECT_EQ(open_files_dialog(nullptr, "Import", {}), (std::vector<stdfs::path>{"/a.dff", "/b.txd"}));
    }
    {
        FakeTools tools;
        // Exit status 1 counts as a cancel, so both calls return nullopt.
        tools.add("zenity", "", 1);
        EXPECT_EQ(save_file_dialog(nullptr, "Save", "new_archive.img", kImgFilters), std::nullopt);
        EXPECT_EQ(pick_folder_dialog(nullptr, "Folder"), std::nullopt);
    }
    {
        // An empty PATH folder finds no tool, and the calls return nothing rather than failing.
        FakeTools tools;  // neither program installed
        EXPECT_EQ(open_file_dialog(nullptr, "Open", kImgFilters), std::nullopt);
        EXPECT_TRUE(open_files_dialog(nullptr, "Import", kImgFilters).empty());
    }
}

}  // namespace
}  // namespace zedireve::platform
