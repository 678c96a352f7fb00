// The built program in smoke mode: three hidden frames and the report file,
// with its settings, home and data folders in a scratch folder. The Windows
// build runs these cases too (gui_tests.exe under Wine), starting
// zedireve.exe beside its own folder.

#include <gtest/gtest.h>
#ifndef _WIN32
#include <spawn.h>
#include <sys/wait.h>
#endif

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/AssetFixtures.h"
#include "platform/Platform.h"
#include "support/Processes.h"
#include "support/RawImgWriter.h"
#include "support/TxdWriter.h"
#include "ui/ExplorerFixtures.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace zedireve::ui {
namespace {

namespace stdfs = std::filesystem;
namespace dff = test::dff;
using Lines = std::vector<std::pair<std::string, std::string>>;

const std::vector<std::string> kAlwaysKeys = {
    "status", "gl_vendor", "gl_renderer", "gl_version", "gl_loader_ok", "dff_renderer_ok", "dff_fbo_ok",
    "dff_has_model", "gl_error", "locale", "requested_locale", "sample_explorer", "sample_settings", "fonts",
    "open_tabs"};

const std::vector<std::string> kAllKeys = {
    "status", "gl_vendor", "gl_renderer", "gl_version", "gl_loader_ok", "dff_renderer_ok", "dff_fbo_ok",
    "dff_has_model", "dff_vertices", "dff_triangles", "dff_resolved_textures", "txd_loaded_textures", "gl_error",
    "locale", "requested_locale", "sample_explorer", "sample_settings", "fonts", "open_tabs", "active_archive",
    "active_entries", "validation_errors"};

// `quads` unit quads side by side, four vertices and two triangles each, whose
// materials name `textures`.
test::Bytes model(int quads, const std::vector<std::string>& textures) {
    dff::GeometryFixture g;
    g.flags = 0x02 | 0x10;
    for (int q = 0; q < quads; ++q) {
        const float x = static_cast<float>(q);
        g.positions.insert(g.positions.end(), {{x, 0, 0}, {x + 1, 0, 0}, {x + 1, 1, 0}, {x, 1, 0}});
        g.normals.insert(g.normals.end(), 4, {0, 0, 1});
        const auto v = static_cast<std::uint16_t>(4 * q);
        g.triangles.push_back({v, static_cast<std::uint16_t>(v + 1), 0, static_cast<std::uint16_t>(v + 2)});
        g.triangles.push_back({v, static_cast<std::uint16_t>(v + 2), 0, static_cast<std::uint16_t>(v + 3)});
    }
    return test::asset::model_of(std::move(g), textures);
}

#ifdef _WIN32
// One argument as the C runtime splits a command line: in quotes, with the
// backslashes before a quote doubled and the quote escaped.
std::wstring quoted(const std::wstring& arg) {
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(2 * backslashes, L'\\');
    return out + L"\"";
}

// The program's exit code, or -1 when it could not be started. zedireve.exe
// lies one folder above this test program; the data folder is the Wine
// prefix's own, made afresh for each run.
int run_program(const std::vector<std::string>& args, const stdfs::path&) {
    wchar_t self[MAX_PATH] = {};
    if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return -1;
    const stdfs::path program = stdfs::path(self).parent_path().parent_path() / "zedireve.exe";
    std::wstring command = quoted(program.native());
    for (const std::string& a : args) command += L" " + quoted(platform::from_utf8(a).native());
    const std::optional<test::EndedProcess> ended = test::run_to_end(program.c_str(), command);
    return ended ? ended->exit_code : -1;
}
#else
// The program's exit status, or -1 when it did not exit normally. Built with
// AddressSanitizer, the program checks no leaks: Mesa and X11 keep allocations
// for the life of the process.
int run_program(const std::vector<std::string>& args, const stdfs::path& home) {
    std::vector<std::string> env;
    std::string asan_options = "detect_leaks=0";
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0) {
            asan_options = std::string(*e + 13) + ":" + asan_options;
        } else if (std::strncmp(*e, "HOME=", 5) != 0 && std::strncmp(*e, "XDG_DATA_HOME=", 14) != 0) {
            env.emplace_back(*e);
        }
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_DATA_HOME=" + (home / "data").string());
    env.push_back("ASAN_OPTIONS=" + asan_options);
    std::vector<std::string> argv_text = {ZEDIREVE_PROGRAM};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}
#endif

// The report's lines; a line without '=' or LF, or with CR, fails the test.
Lines parse_report(const std::string& text) {
    Lines lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "last line without LF: " << text.substr(start);
            break;
        }
        const std::string line = text.substr(start, end - start);
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos || line.find('\r') != std::string::npos) {
            ADD_FAILURE() << "not a key=value line: '" << line << "'";
        } else {
            lines.emplace_back(line.substr(0, eq), line.substr(eq + 1));
        }
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> keys_of(const Lines& lines) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : lines) keys.push_back(key);
    return keys;
}

std::string value_of(const Lines& lines, const std::string& key) {
    for (const auto& [k, v] : lines) {
        if (k == key) return v;
    }
    return "(missing)";
}

// "4.5 (Core Profile) Mesa ..." and the like: major and minor as 10 * major + minor.
int gl_version_number(const std::string& text) {
    int major = 0, minor = 0;
    if (std::sscanf(text.c_str(), "%d.%d", &major, &minor) != 2) return 0;
    return major * 10 + minor;
}

class SmokeTestRun : public ::testing::Test {
protected:
    test::ScratchDir dir;
    stdfs::path archive = dir / "cars.img";
    stdfs::path report = dir / "report.txt";
    stdfs::path loose_model = dir / "loose.dff";

    void SetUp() override {
        fixtures::use_english();
        // car.txd resolves two of the model's three names and holds one texture
        // that cannot be decoded; map.col is the other entry.
        const test::Bytes car = model(1, {"body", "CHROME", "absent"});
        test::TxdTextureSpec console = test::asset::usable_texture("spare");
        console.platform_id = 6;
        const test::Bytes txd = test::txd_of(
            {test::asset::usable_texture("body"), test::asset::usable_texture("chrome"), console});
        test::RawImg img;
        std::uint32_t sector = 1;
        for (const auto& [name, bytes] : {std::pair<const char*, test::Bytes>{"car.dff", car},
                                          {"car.txd", txd}, {"map.col", test::pattern_bytes(100, 3)}}) {
            img.entry(name, sector, bytes);
            sector += static_cast<std::uint32_t>((bytes.size() + test::kRawSector - 1) / test::kRawSector);
        }
        test::write_raw_img(archive, img);
        test::asset::write_bytes(loose_model, model(3, {"body"}));
    }

    // The program with the isolation options and `args`; the report's text when there is one.
    int run(std::vector<std::string> args) {
        args.insert(args.begin(), {"--settings-file", (dir / "settings.json").string(), "--lang", "en"});
        return run_program(args, dir.path);
    }
    std::string report_text() const {
        const test::Bytes bytes = test::read_file_bytes(report);
        return std::string(bytes.begin(), bytes.end());
    }

    static void expect_values(const Lines& lines, const Lines& expected) {
        for (const auto& [key, value] : expected) EXPECT_EQ(value_of(lines, key), value) << key;
    }

    // What every report holds, whatever was loaded.
    static void expect_common(const Lines& lines) {
        for (const char* key : {"gl_vendor", "gl_renderer", "gl_version"}) {
            EXPECT_NE(value_of(lines, key), "unknown") << key;
            EXPECT_FALSE(value_of(lines, key).empty()) << key;
        }
        EXPECT_GE(gl_version_number(value_of(lines, "gl_version")), 33) << value_of(lines, "gl_version");
        expect_values(lines, {{"status", "SMOKE_TEST_OK"},
                              {"gl_loader_ok", "1"},
                              {"dff_renderer_ok", "1"},
                              {"dff_fbo_ok", "1"},
                              {"gl_error", "0"},
                              {"locale", "en"},
                              {"requested_locale", "en"},
                              {"sample_explorer", fixtures::tr("workspace.explorer")},
                              {"sample_settings", fixtures::tr("modal.settings.title")}});
        const std::string fonts = value_of(lines, "fonts");
        const std::string icons = ";Icons=FontAwesome6";
        EXPECT_TRUE(fonts.size() > icons.size() && fonts.ends_with(icons)) << fonts;
    }
};

TEST_F(SmokeTestRun, ArchiveWithAModelAndItsDictionary) {
    ASSERT_EQ(run({"--smoke-test", "--smoke-test-out", report.string(), "--open", archive.string()}), 0);
    const std::string text = report_text();
    const Lines lines = parse_report(text);
    ASSERT_EQ(keys_of(lines), kAllKeys) << text;
    expect_common(lines);
    // The archive's model resolves two of its three names from the archive's dictionary.
    expect_values(lines, {{"dff_has_model", "1"},
                          {"dff_vertices", "4"},
                          {"dff_triangles", "2"},
                          {"dff_resolved_textures", "2"},
                          {"txd_loaded_textures", "3"},
                          {"open_tabs", "1"},
                          {"active_archive", archive.string()},
                          {"active_entries", "3"},
                          {"validation_errors", "0"}});
}

TEST_F(SmokeTestRun, NothingToLoadOrAnArchiveThatDoesNotOpen) {
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"--open", (dir / "missing.img").string()}}) {
        SCOPED_TRACE(extra.empty() ? "no options" : "missing archive");
        stdfs::remove(report);
        std::vector<std::string> args = {"--smoke-test", "--smoke-test-out", report.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_EQ(run(args), 0);
        const Lines lines = parse_report(report_text());
        ASSERT_EQ(keys_of(lines), kAlwaysKeys);
        expect_common(lines);
        expect_values(lines, {{"dff_has_model", "0"}, {"open_tabs", "0"}});
    }
}

// The model comes from "--dff", the dictionary still from the archive; an
// earlier, longer report is replaced, not appended to.
TEST_F(SmokeTestRun, ModelOptionWithTheArchiveReplacesAnEarlierReport) {
    app::doctest::write_bytes(report, test::Bytes(20000, 'x'));
    ASSERT_EQ(run({"--smoke-test", "--smoke-test-out", report.string(), "--open", archive.string(), "--dff",
                   loose_model.string()}),
              0);
    const std::string text = report_text();
    EXPECT_EQ(text.find(std::string(11, 'x')), std::string::npos);
    const Lines lines = parse_report(text);
    ASSERT_EQ(keys_of(lines), kAllKeys) << text;
    expect_common(lines);
    // No dictionary lies beside the loose model: nothing resolves.
    expect_values(lines, {{"dff_vertices", "12"},
                          {"dff_triangles", "6"},
                          {"dff_resolved_textures", "0"},
                          {"txd_loaded_textures", "3"},
                          {"active_entries", "3"}});
}

TEST_F(SmokeTestRun, ReportInAMissingFolderIsSkippedSilently) {
    const stdfs::path nowhere = dir / "missing" / "report.txt";
    EXPECT_EQ(run({"--smoke-test", "--smoke-test-out", nowhere.string(), "--open", archive.string()}), 0);
    EXPECT_FALSE(stdfs::exists(nowhere.parent_path()));
}

}  // namespace
}  // namespace zedireve::ui
