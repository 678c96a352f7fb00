#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "app/AppSettings.h"
#include "fs/FileOutput.h"
#include "fs/SameFile.h"
#include "fs/SystemErrorText.h"
#include "platform/Platform.h"
#include "support/FileSizeLimit.h"
#include "support/Leftovers.h"
#include "support/NamedPipe.h"
#include "support/Processes.h"
#include "support/RawImgWriter.h"

namespace zedireve::app {
namespace {

namespace stdfs = std::filesystem;

void write_text(const stdfs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string read_text(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> folder_names(const stdfs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// "/r/0.img", "/r/1.img", ...
std::string numbered_paths_json(int count) {
    std::string list = "[";
    for (int i = 0; i < count; ++i) list += (i ? ",\"/r/" : "\"/r/") + std::to_string(i) + ".img\"";
    return list + "]";
}

std::vector<std::string> texts(const std::vector<stdfs::path>& paths) {
    std::vector<std::string> out;
    for (const stdfs::path& p : paths) out.push_back(p.string());
    return out;
}

std::vector<stdfs::path> numbered_paths(int first, int count) {
    std::vector<stdfs::path> paths;
    for (int i = first; i < first + count; ++i) paths.emplace_back("/r/" + std::to_string(i) + ".img");
    return paths;
}

TEST(AppSettings, MissingFileGivesDefaults) {
    test::ScratchDir dir;
    const AppSettings s = AppSettingsStore::load_or_default(dir / "none" / "settings.json");
    EXPECT_EQ(s.backup_directory.native(), platform::get_system_paths().backup_dir.native());
    EXPECT_EQ(s.backup_directory.filename(), "backups");
    EXPECT_TRUE(s.auto_backup_before_commit);
    EXPECT_EQ(s.duplicate_policy, DuplicateImportPolicy::Ask);
    EXPECT_TRUE(s.show_deleted_entries);
    EXPECT_FALSE(s.verify_payloads_on_open);
    EXPECT_EQ(s.ui_scale, 1.0f);
    EXPECT_EQ(s.sidebar_width, 270.0f);
    EXPECT_EQ(s.inspector_width, 340.0f);
    EXPECT_TRUE(s.show_sidebar);
    EXPECT_TRUE(s.show_inspector);
    EXPECT_TRUE(s.recent_files.empty());
    EXPECT_EQ(s.max_recent_files, 15u);
    EXPECT_EQ(s.language, "auto");
    EXPECT_EQ(s, AppSettingsStore::load_or_default(dir.path));  // a folder at the path
}

// A named pipe at the path gives the defaults at once instead of waiting for
// a writer, and a save does not put a file in its place.
// A save killed between its temporary and the rename leaves the temporary;
// the next load removes it, and nothing of a running process or of another file.
TEST(AppSettings, LoadRemovesTheTemporariesOfEndedSaves) {
    test::ScratchDir dir;
    const long ended = test::ended_process_id();
    ASSERT_GT(ended, 0);
    const std::string dead = std::to_string(ended);
    const std::string gone = "settings.json." + dead + ".77.json.tmp";
    const std::vector<std::string> kept = {
        "settings.json." + std::to_string(test::running_process_id()) + ".77.json.tmp",  // a save running now
        "other.json." + dead + ".77.json.tmp",                                       // another file's
        "settings.json." + dead + ".77.txt.tmp",                                     // not a settings save
    };
    write_text(dir / gone, "{");
    for (const std::string& name : kept) write_text(dir / name, "{");
    AppSettingsStore::load_or_default(dir / "settings.json");
    EXPECT_TRUE(stdfs::exists(dir / gone)) << "written a moment ago, by a writer whose lock may not reach here";
    test::age_temporaries(dir.path);
    AppSettingsStore::load_or_default(dir / "settings.json");
    EXPECT_FALSE(stdfs::exists(dir / gone));
    for (const std::string& name : kept) EXPECT_TRUE(stdfs::exists(dir / name)) << name;
}

TEST(AppSettings, NamedPipeAtThePathGivesTheDefaultsAtOnce) {
    if (!test::kNamedPipesAvailable) GTEST_SKIP() << test::kNoNamedPipesReason;
    test::ScratchDir dir;
    const stdfs::path path = dir / "settings.json";
    ASSERT_TRUE(test::make_named_pipe(path));
    AppSettings loaded;
    loaded.language = "xx";
    EXPECT_TRUE(test::ends_within(test::kBlockedLimit, path,
                                  [&] { loaded = AppSettingsStore::load_or_default(path); }));
    EXPECT_EQ(loaded, AppSettingsStore::load_or_default(dir / "none.json"));

    fs::Result<void> saved;
    EXPECT_TRUE(test::ends_within(test::kBlockedLimit, path, [&] { saved = AppSettingsStore::save(loaded, path); }));
    ASSERT_FALSE(saved.is_ok());
    EXPECT_EQ(saved.error->message, "Failed to save settings file.");
    EXPECT_TRUE(stdfs::is_fifo(path));
    EXPECT_EQ(folder_names(dir.path), std::vector<std::string>{"settings.json"});
}

// Each file's text and how the loaded record differs from the defaults.
TEST(AppSettings, LoadTakesEachKeyByItsRule) {
    struct Case {
        std::string text;
        std::function<void(AppSettings&)> expect;  // turns the defaults into the expected record
    };
    const auto unchanged = [](AppSettings&) {};
    const std::string twenty_paths = "{\"recent_files\": [\"\", 1, " + numbered_paths_json(20).substr(1) + "}";
    const Case cases[] = {
        // not an object, or nothing usable
        {"[1, 2]", unchanged},
        {"\"text\"", unchanged},
        {"5", unchanged},
        {"null", unchanged},
        {"{}", unchanged},
        {"", unchanged},
        // one value read: trailing text ignored, a byte-order mark accepted
        {"{\"language\": \"de\"} trailing {", [](AppSettings& s) { s.language = "de"; }},
        {"{\"language\": \"de\"}" + std::string(1, '\0') + "{", [](AppSettings& s) { s.language = "de"; }},
        {"\xEF\xBB\xBF{\"language\": \"de\"}", [](AppSettings& s) { s.language = "de"; }},
        // a syntax error or a comment loses even the keys before it
        {"{\"language\": \"de\", \"ui_scale\": 1.5,}", unchanged},
        {"{\"language\": \"de\" /* note */}", unchanged},
        {"// note\n{\"language\": \"de\"}", unchanged},
        // floats: clamped at both ends; out-of-range numbers clamp instead of overflowing
        {"{\"ui_scale\": 5}", [](AppSettings& s) { s.ui_scale = 2.0f; }},
        {"{\"ui_scale\": 0.1}", [](AppSettings& s) { s.ui_scale = 0.8f; }},
        {"{\"ui_scale\": 1}", unchanged},
        {"{\"ui_scale\": 1.25}", [](AppSettings& s) { s.ui_scale = 1.25f; }},
        {"{\"ui_scale\": \"1.5\"}", unchanged},
        {"{\"ui_scale\": 1e300}", [](AppSettings& s) { s.ui_scale = 2.0f; }},
        {"{\"language\": \"de\", \"ui_scale\": 1e400}", unchanged},  // beyond double: the parser refuses the file
        {"{\"sidebar_width\": 100, \"inspector_width\": 999}",
         [](AppSettings& s) { s.sidebar_width = 200.0f; s.inspector_width = 520.0f; }},
        {"{\"sidebar_width\": 1000, \"inspector_width\": 0}",
         [](AppSettings& s) { s.sidebar_width = 450.0f; s.inspector_width = 240.0f; }},
        {"{\"sidebar_width\": -1e300, \"inspector_width\": 18446744073709551615}",
         [](AppSettings& s) { s.sidebar_width = 200.0f; s.inspector_width = 520.0f; }},
        // duplicate policy: an integer 0 to 3 only, checked before narrowing
        {"{\"duplicate_policy\": 3}", [](AppSettings& s) { s.duplicate_policy = DuplicateImportPolicy::AutoRename; }},
        {"{\"duplicate_policy\": 1}", [](AppSettings& s) { s.duplicate_policy = DuplicateImportPolicy::Replace; }},
        {"{\"duplicate_policy\": 4}", unchanged},
        {"{\"duplicate_policy\": -1}", unchanged},
        {"{\"duplicate_policy\": 2.0}", unchanged},
        {"{\"duplicate_policy\": 2e0}", unchanged},
        {"{\"duplicate_policy\": true}", unchanged},
        {"{\"duplicate_policy\": \"2\"}", unchanged},
        {"{\"duplicate_policy\": 4294967297}", unchanged},  // 1 once cut to 32 bits
        {"{\"duplicate_policy\": -4294967294}", unchanged},
        {"{\"duplicate_policy\": 18446744073709551617}", unchanged},
        // booleans only as JSON booleans
        {"{\"auto_backup_before_commit\": 0, \"verify_payloads_on_open\": 1}", unchanged},
        {"{\"auto_backup_before_commit\": false, \"verify_payloads_on_open\": true, \"show_deleted_entries\": false,"
         " \"show_sidebar\": false, \"show_inspector\": false}",
         [](AppSettings& s) {
             s.auto_backup_before_commit = false;
             s.verify_payloads_on_open = true;
             s.show_deleted_entries = false;
             s.show_sidebar = false;
             s.show_inspector = false;
         }},
        // strings: empty ones keep the default; a code stays as written
        {"{\"language\": \"\", \"backup_directory\": \"\"}", unchanged},
        {"{\"language\": \"DE\", \"backup_directory\": \"/srv/b\\u00e4ck\"}",
         [](AppSettings& s) { s.language = "DE"; s.backup_directory = platform::from_utf8("/srv/b\xC3\xA4" "ck"); }},
        {"{\"language\": 5, \"backup_directory\": [\"/x\"]}", unchanged},
        // recent files: the first fifteen usable strings, empties and non-strings not counted
        {"{\"recent_files\": \"/r/0.img\"}", unchanged},
        {"{\"recent_files\": [\"\", 7, null, \"/a.img\", [\"/b.img\"], \"/a.img\", \"\"]}",
         [](AppSettings& s) { s.recent_files = {"/a.img", "/a.img"}; }},
        {twenty_paths, [](AppSettings& s) { s.recent_files = numbered_paths(0, 15); }},
        // unknown keys are ignored
        {"{\"colour\": \"red\", \"max_recent_files\": 3, \"language\": \"fr\"}",
         [](AppSettings& s) { s.language = "fr"; }},
    };
    test::ScratchDir dir;
    const stdfs::path path = dir / "settings.json";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        write_text(path, c.text);
        AppSettings expected;
        c.expect(expected);
        EXPECT_EQ(AppSettingsStore::load_or_default(path), expected);
    }
}

TEST(AppSettings, SaveWritesSortedTwoSpaceJson) {
    test::ScratchDir dir;
    AppSettings s;
    s.backup_directory = "/data/bk";
    s.duplicate_policy = DuplicateImportPolicy::Skip;
    s.language = "de";
    s.ui_scale = 0.85f;
    s.recent_files = {"/g/a.img", "C:\\games\\gta3.img", platform::from_utf8("/\xC3\xBC/b.img")};
    const stdfs::path path = dir / "nested" / "deeper" / "settings.json";
    ASSERT_TRUE(AppSettingsStore::save(s, path).is_ok());
    EXPECT_EQ(read_text(path),
              "{\n"
              "  \"auto_backup_before_commit\": true,\n"
              "  \"backup_directory\": \"/data/bk\",\n"
              "  \"duplicate_policy\": 2,\n"
              "  \"inspector_width\": 340.0,\n"
              "  \"language\": \"de\",\n"
              "  \"recent_files\": [\n"
              "    \"/g/a.img\",\n"
              "    \"C:\\\\games\\\\gta3.img\",\n"
              "    \"/\xC3\xBC/b.img\"\n"
              "  ],\n"
              "  \"show_deleted_entries\": true,\n"
              "  \"show_inspector\": true,\n"
              "  \"show_sidebar\": true,\n"
              "  \"sidebar_width\": 270.0,\n"
              "  \"ui_scale\": 0.8500000238418579,\n"
              "  \"verify_payloads_on_open\": false\n"
              "}\n");
    EXPECT_EQ(folder_names(path.parent_path()), std::vector<std::string>{"settings.json"});

    // An empty list is one pair of brackets; text that is not UTF-8 is written replaced.
    s.recent_files.clear();
    s.language = "d\xFF";
    ASSERT_TRUE(AppSettingsStore::save(s, path).is_ok());
    const std::string text = read_text(path);
    EXPECT_NE(text.find("  \"recent_files\": [],\n"), std::string::npos);
    EXPECT_NE(text.find("  \"language\": \"d\xEF\xBF\xBD\",\n"), std::string::npos);
}

TEST(AppSettings, SaveThenLoadGivesTheSameRecord) {
    test::ScratchDir dir;
    const stdfs::path path = dir / "settings.json";
    // Unknown keys of the old file do not survive the next save.
    write_text(path, "{\"colour\": \"red\"}");
    AppSettings s = AppSettingsStore::load_or_default(path);
    s.backup_directory = platform::from_utf8("/srv/\xE2\x82\xAC backups");
    s.auto_backup_before_commit = false;
    s.duplicate_policy = DuplicateImportPolicy::AutoRename;
    s.show_deleted_entries = false;
    s.verify_payloads_on_open = true;
    s.ui_scale = 1.1f;
    s.sidebar_width = 333.3f;
    s.inspector_width = 240.00002f;
    s.show_sidebar = false;
    s.show_inspector = false;
    s.recent_files = numbered_paths(0, 18);  // saved whole, read back as fifteen
    s.language = "pt-br";
    ASSERT_TRUE(AppSettingsStore::save(s, path).is_ok());
    EXPECT_EQ(read_text(path).find("colour"), std::string::npos);
    EXPECT_NE(read_text(path).find("/r/17.img"), std::string::npos);

    const AppSettings back = AppSettingsStore::load_or_default(path);
    for (auto field : {&AppSettings::ui_scale, &AppSettings::sidebar_width, &AppSettings::inspector_width}) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(back.*field), std::bit_cast<std::uint32_t>(s.*field));
    }
    s.recent_files.resize(15);
    EXPECT_EQ(back, s);
}

// Settings kept elsewhere behind a link (a relative one, through a second
// link) are saved into the file the links lead to: the links stay links, and
// a killed save's temporary beside that file goes at a later load.
TEST(AppSettings, SaveThroughALinkRewritesTheFileItLeadsTo) {
#ifdef _WIN32
    GTEST_SKIP() << "the Windows build cannot make symbolic links";
#else
    test::ScratchDir dir;
    stdfs::create_directories(dir / "dotfiles");
    stdfs::create_directories(dir / "config");
    const stdfs::path real = dir / "dotfiles" / "zedireve.json";
    write_text(real, "{\"language\": \"fr\"}\n");
    stdfs::create_symlink("zedireve.json", dir / "dotfiles" / "current.json");
    const stdfs::path path = dir / "config" / "settings.json";
    stdfs::create_symlink("../dotfiles/current.json", path);
    AppSettings s = AppSettingsStore::load_or_default(path);
    ASSERT_EQ(s.language, "fr");
    s.language = "de";
    const fs::Result<void> saved = AppSettingsStore::save(s, path);
    ASSERT_TRUE(saved.is_ok()) << saved.error->message << " / " << saved.error->detail;
    EXPECT_TRUE(stdfs::is_symlink(stdfs::symlink_status(path)));
    EXPECT_TRUE(stdfs::is_symlink(stdfs::symlink_status(dir / "dotfiles" / "current.json")));
    EXPECT_EQ(stdfs::read_symlink(path), "../dotfiles/current.json");
    EXPECT_NE(read_text(real).find("\"language\": \"de\""), std::string::npos);
    EXPECT_EQ(AppSettingsStore::load_or_default(path).language, "de");
    EXPECT_EQ(folder_names(dir / "config"), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(folder_names(dir / "dotfiles"), (std::vector<std::string>{"current.json", "zedireve.json"}));

    const long ended = test::ended_process_id();
    ASSERT_GT(ended, 0);
    const stdfs::path left = dir / "dotfiles" / ("zedireve.json." + std::to_string(ended) + ".77.json.tmp");
    write_text(left, "{");
    test::age_temporaries(dir / "dotfiles");
    AppSettingsStore::load_or_default(path);
    EXPECT_FALSE(stdfs::exists(left));
#endif
}

TEST(AppSettings, FailedSaveLeavesTheOldFileAndNoTemporary) {
    test::ScratchDir dir;
    AppSettings s;
    s.language = "de";

    // The parent folder is a file.
    write_text(dir / "plain", "x");
    auto r = AppSettingsStore::save(s, dir / "plain" / "settings.json");
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error->message, "Failed to create settings directory.");
    EXPECT_FALSE(r.error->detail.empty());

    // The temporary cannot be made; its name says where it was tried.
    const stdfs::path long_name = dir / (std::string(240, 's') + ".json");
    {
        const fs::FileOutputFault read_only(fs::FileOutputStep::Create, EROFS);
        r = AppSettingsStore::save(s, long_name);
    }
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error->message, "Failed to write temporary settings file.");
    EXPECT_EQ(r.error->detail.rfind((dir / std::string(200, 's')).string(), 0), 0u);
    EXPECT_TRUE(r.error->detail.find(".json.tmp") != std::string::npos) << r.error->detail;
    // A name that leaves no room for the temporary's whole name still saves.
    ASSERT_TRUE(AppSettingsStore::save(s, long_name).is_ok());
    EXPECT_EQ(AppSettingsStore::load_or_default(long_name).language, "de");

    // Writing stops at a file size limit (Linux only: Windows has none).
    if (test::FileSizeLimit::kAvailable) {
        const stdfs::path path = dir / "cfg" / "settings.json";
        stdfs::create_directories(path.parent_path());
        write_text(path, "{\"language\": \"fr\"}\n");
        {
            test::FileSizeLimit limit(64);
            ASSERT_TRUE(limit.ok());
            r = AppSettingsStore::save(s, path);
        }
        ASSERT_FALSE(r.is_ok());
        EXPECT_EQ(r.error->message, "Failed to flush settings JSON.");
        EXPECT_EQ(r.error->detail, fs::system_error_text(EFBIG));
        EXPECT_EQ(read_text(path), "{\"language\": \"fr\"}\n");
        EXPECT_EQ(folder_names(path.parent_path()), std::vector<std::string>{"settings.json"});
    }

    // The replacement is refused: a non-empty folder holds the name.
    const stdfs::path blocked = dir / "blocked" / "settings.json";
    stdfs::create_directories(blocked / "inner");
    r = AppSettingsStore::save(s, blocked);
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error->message, "Failed to save settings file.");
    EXPECT_TRUE(stdfs::is_directory(blocked / "inner"));
    EXPECT_EQ(folder_names(blocked.parent_path()), std::vector<std::string>{"settings.json"});
}

TEST(AppSettings, RecentFilesKeepTheNewestFifteen) {
    AppSettings s;
    for (const stdfs::path& p : numbered_paths(0, 6)) s.add_recent_file(p);  // newest first: 5 4 3 2 1 0
    s.add_recent_file("/r/1.img");                                         // fifth moves to the front
    EXPECT_EQ(texts(s.recent_files), (std::vector<std::string>{"/r/1.img", "/r/5.img", "/r/4.img", "/r/3.img",
                                                                "/r/2.img", "/r/0.img"}));
    s.add_recent_file("");
    EXPECT_EQ(s.recent_files.size(), 6u);

    s.recent_files.clear();
    for (const stdfs::path& p : numbered_paths(0, 16)) s.add_recent_file(p);
    ASSERT_EQ(s.recent_files.size(), 15u);
    EXPECT_EQ(s.recent_files.front().string(), "/r/15.img");
    EXPECT_EQ(s.recent_files.back().string(), "/r/1.img");  // the oldest, /r/0.img, dropped

    // Entries are told apart by their text alone, and no disk is asked: the
    // controller records each archive by its final path, where every
    // spelling of one file meets (the controller's tests).
    s.add_recent_file("/r/A.img");  // /r/1.img dropped
    s.add_recent_file("/r/a.img");
    s.add_recent_file("/r//a.img");
    s.add_recent_file("/r/a.img");
    EXPECT_EQ(texts({s.recent_files.begin(), s.recent_files.begin() + 4}),
              (std::vector<std::string>{"/r/a.img", "/r//a.img", "/r/A.img", "/r/15.img"}));
    EXPECT_EQ(s.recent_files.size(), 15u);
}

// A window's save over a file another window saved since this one read it:
// the fields this window changed, and its new recent archives in front of
// the file's list; the rest as the file holds it.
TEST(AppSettings, MergeTakesOnlyWhatThisWindowChanged) {
    AppSettings base;  // as this window read the file
    base.recent_files = {"/r/x.img", "/r/y.img"};
    AppSettings on_disk = base;  // what another window saved since
    on_disk.verify_payloads_on_open = true;
    on_disk.ui_scale = 1.5f;
    on_disk.recent_files = {"/r/z.img", "/r/x.img", "/r/y.img"};
    struct Case {
        const char* what;
        std::function<void(AppSettings&, std::vector<stdfs::path>&)> change;  // of this window's record
        std::function<void(AppSettings&)> expect;                             // from the file's record
    };
    const auto add = [](AppSettings& mine, std::vector<stdfs::path>& added, const char* path) {
        mine.add_recent_file(path);
        added.emplace_back(path);
    };
    const std::vector<Case> cases = {
        {"nothing", [](AppSettings&, std::vector<stdfs::path>&) {}, [](AppSettings&) {}},
        {"another field",
         [](AppSettings& mine, std::vector<stdfs::path>&) {
             mine.show_sidebar = false;
             mine.language = "de";
         },
         [](AppSettings& want) {
             want.show_sidebar = false;
             want.language = "de";
         }},
        {"a field both changed", [](AppSettings& mine, std::vector<stdfs::path>&) { mine.ui_scale = 1.2f; },
         [](AppSettings& want) { want.ui_scale = 1.2f; }},
        {"changed and changed back",
         [](AppSettings& mine, std::vector<stdfs::path>&) {
             mine.verify_payloads_on_open = true;
             mine.verify_payloads_on_open = false;
         },
         [](AppSettings&) {}},
        {"archives opened, one of them listed",
         [&](AppSettings& mine, std::vector<stdfs::path>& added) {
             add(mine, added, "/r/w.img");
             add(mine, added, "/r/y.img");
         },
         [](AppSettings& want) {
             want.recent_files = {"/r/y.img", "/r/w.img", "/r/z.img", "/r/x.img"};
         }},
        {"the front archive opened again",
         [&](AppSettings& mine, std::vector<stdfs::path>& added) { add(mine, added, "/r/x.img"); },
         [](AppSettings& want) { want.recent_files = {"/r/x.img", "/r/z.img", "/r/y.img"}; }},
        {"the list changed otherwise",
         [&](AppSettings& mine, std::vector<stdfs::path>& added) {
             add(mine, added, "/r/w.img");
             mine.recent_files.pop_back();
         },
         [](AppSettings& want) { want.recent_files = {"/r/w.img", "/r/x.img"}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AppSettings mine = base;
        std::vector<stdfs::path> added;
        c.change(mine, added);
        AppSettings want = on_disk;
        c.expect(want);
        EXPECT_EQ(merge_settings(on_disk, base, mine, added), want);
    }

    // The file's list and this window's additions keep the newest fifteen.
    AppSettings full = base;
    full.recent_files = numbered_paths(0, 15);
    AppSettings mine = base;
    std::vector<stdfs::path> added;
    add(mine, added, "/r/w.img");
    const AppSettings merged = merge_settings(full, base, mine, added);
    ASSERT_EQ(merged.recent_files.size(), 15u);
    EXPECT_EQ(merged.recent_files.front().string(), "/r/w.img");
    EXPECT_EQ(merged.recent_files.back().string(), "/r/13.img");
}

// A save of changes reads the file again; where it holds no settings, the
// window's whole record is written, as a save writes it.
TEST(AppSettings, SaveChangesWritesOverWhatTheFileHoldsNow) {
    test::ScratchDir dir;
    const stdfs::path path = dir / "settings.json";
    AppSettings base;
    AppSettings mine = base;
    mine.show_inspector = false;
    std::vector<stdfs::path> added = {"/r/a.img"};
    mine.add_recent_file(added.front());

    AppSettings other = base;
    other.verify_payloads_on_open = true;
    other.recent_files = {"/r/b.img"};
    ASSERT_TRUE(AppSettingsStore::save(other, path).is_ok());
    const fs::Result<AppSettings> over = AppSettingsStore::save_changes(base, mine, added, path);
    ASSERT_TRUE(over.is_ok()) << over.error->message;
    AppSettings want = other;
    want.show_inspector = false;
    want.recent_files = {"/r/a.img", "/r/b.img"};
    EXPECT_EQ(*over.value, want);
    EXPECT_EQ(AppSettingsStore::load_or_default(path), want);

    for (const char* text : {"", "{\"show_sidebar\": fals", "[1, 2]"}) {
        SCOPED_TRACE(text);
        write_text(path, text);
        const fs::Result<AppSettings> whole = AppSettingsStore::save_changes(base, mine, added, path);
        ASSERT_TRUE(whole.is_ok()) << whole.error->message;
        EXPECT_EQ(*whole.value, mine);
        EXPECT_EQ(AppSettingsStore::load_or_default(path), mine);
    }
    stdfs::remove(path);
    ASSERT_TRUE(AppSettingsStore::save_changes(base, mine, added, path).is_ok());
    EXPECT_EQ(AppSettingsStore::load_or_default(path), mine);
}

// Where something stands at the path that cannot be read whole (a file
// beyond the bound, a folder), a save of changes writes nothing over it and
// says why; a file read whole that holds no settings is written over (above).
TEST(AppSettings, SaveChangesLeavesWhatItCannotRead) {
    test::ScratchDir dir;
    const stdfs::path path = dir / "settings.json";
    AppSettings mine;
    mine.language = "de";
    for (const bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "a folder" : "a file of 16 MiB and a byte");
        if (folder) {
            stdfs::create_directory(path);
        } else {
            write_text(path, "{}");
            stdfs::resize_file(path, (16u << 20) + 1);
        }
        const fs::Result<AppSettings> refused = AppSettingsStore::save_changes({}, mine, {}, path);
        ASSERT_FALSE(refused.is_ok());
        EXPECT_EQ(refused.error->message, kSettingsUnreadableMessage);
        EXPECT_EQ(refused.error->detail,
                  fs::named_reason(platform::to_utf8(fs::final_path(path)),
                                   folder ? fs::system_error_text(EISDIR) : fs::system_error_text(EFBIG)));
        EXPECT_EQ(folder ? stdfs::is_directory(path) : stdfs::file_size(path) == (16u << 20) + 1, true);
        EXPECT_EQ(folder_names(dir.path), std::vector<std::string>{"settings.json"});
        stdfs::remove(path);
    }
}

TEST(AppSettings, DuplicatePolicyLabels) {
    EXPECT_STREQ(duplicate_policy_label(DuplicateImportPolicy::Ask), "Ask every time");
    EXPECT_STREQ(duplicate_policy_label(DuplicateImportPolicy::Replace), "Replace existing");
    EXPECT_STREQ(duplicate_policy_label(DuplicateImportPolicy::Skip), "Skip duplicates");
    EXPECT_STREQ(duplicate_policy_label(DuplicateImportPolicy::AutoRename), "Auto-rename incoming");
    EXPECT_STREQ(duplicate_policy_label(static_cast<DuplicateImportPolicy>(7)), "Ask every time");
}

}  // namespace
}  // namespace zedireve::app
