#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "DocumentTestFiles.h"
#include "app/ArchiveController.h"
#include "app/ArchiveWriteLease.h"
#include "fs/FileLock.h"
#include "fs/FileOutput.h"
#include "fs/LockFile.h"
#include "fs/SameFile.h"
#include "platform/Platform.h"
#include "support/BackgroundTasks.h"
#include "support/Leftovers.h"
#include "support/PathSpellings.h"
#include "support/Processes.h"
#include "support/RawImgWriter.h"
#include "support/ThreadStartFailure.h"
#include "support/UnreadableFile.h"

namespace zedireve::app {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// A small sound archive: one 3000-byte payload per name, two sectors apart.
void write_archive(const stdfs::path& path, const std::vector<std::string>& names, std::uint8_t seed = 1) {
    test::RawImg img;
    std::uint32_t sector = 1;
    for (const std::string& name : names) {
        img.entry(name, sector, test::pattern_bytes(3000, static_cast<std::uint8_t>(seed + sector)));
        sector += 2;
    }
    test::write_raw_img(path, img);
}

// An archive whose payload pass takes many seconds: `count` records that all
// cover the same 128 MiB hole. Only a cancel ends a verifying open early.
void write_slow_archive(const stdfs::path& path, std::uint32_t count = 400) {
    test::RawImg img;
    for (std::uint32_t i = 0; i < count; ++i) img.record("big" + std::to_string(i) + ".dat", 1, 65535);
    img.file_size = (1 + 65535ull) * test::kRawSector;
    test::write_raw_img(path, img);
}

// The file's bytes; the file is closed again at once (Windows refuses to
// replace a file that a stream holds open).
std::string file_text(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

bool on_disk(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::exists(p, ec);
}

ArchiveDocument open_document(const stdfs::path& path) {
    auto r = ArchiveDocument::open(path, core::ValidationOptions{});
    if (!r.is_ok()) throw std::runtime_error("fixture does not open: " + path.string());
    return std::move(*r.value);
}

// Stages the deletion of the entries at these positions.
void stage_delete_at(ArchiveDocument& doc, std::initializer_list<std::size_t> positions) {
    std::vector<std::uint64_t> ids;
    for (std::size_t i : positions) ids.push_back(doc.entries.at(i).id);
    if (!doc.stage_delete(ids).is_ok()) throw std::runtime_error("stage_delete failed");
}

AsyncCompletion completion_with(AsyncTaskKind kind, std::optional<ArchiveDocument> document,
                                std::optional<std::size_t> tab = std::nullopt, bool success = true) {
    AsyncCompletion c;
    c.kind = kind;
    c.success = success;
    c.tab_index = tab;
    c.document = std::move(document);
    return c;
}

class ArchiveControllerTest : public ::testing::Test {
protected:
    test::ScratchDir dir;
    stdfs::path settings_path = dir / "settings.json";
    std::unique_ptr<ArchiveController> ctl;

    void SetUp() override {
        ctl = std::make_unique<ArchiveController>(settings_path);
        ctl->backup_manager.set_backup_directory(dir / "backups");
    }

    stdfs::path archive(const std::string& name, const std::vector<std::string>& entries = {"a.dff", "b.txd", "c.col"}) {
        const stdfs::path p = dir / name;
        write_archive(p, entries);
        return p;
    }

    // Waits for the running task, then takes the queue.
    std::vector<AsyncCompletion> finish() {
        EXPECT_TRUE(test::wait_idle(*ctl, 60s));
        return ctl->poll_completions();
    }

    AsyncCompletion finish_one() {
        auto all = finish();
        if (all.size() != 1) throw std::runtime_error("expected one completion, got " + std::to_string(all.size()));
        return std::move(all.front());
    }

    // Opens each path through the open task; returns nothing, the tabs hold them.
    void open_tabs(const std::vector<stdfs::path>& paths) {
        for (const stdfs::path& p : paths) {
            ctl->start_open_archive(p);
            AsyncCompletion c = finish_one();
            ASSERT_TRUE(c.success) << c.message << " " << c.detail;
        }
    }

    // The active tab's archive was rewritten by another program into
    // `rewritten`: its commit and its export are refused and change nothing.
    void expect_commit_and_export_refused(const std::string& rewritten) {
        const stdfs::path a = ctl->documents[0]->archive.data.path;
        ctl->start_commit_active(true);
        AsyncCompletion c = finish_one();
        EXPECT_FALSE(c.success);
        EXPECT_EQ(c.message, kArchiveChangedMessage);
        EXPECT_TRUE(ctl->documents[0]->has_pending_changes());
        EXPECT_FALSE(on_disk(dir / "backups"));
        EXPECT_EQ(file_text(a), rewritten);

        const stdfs::path out = dir / "out";
        stdfs::create_directories(out);
        ctl->start_export_active({}, true, out);
        AsyncCompletion e = finish_one();
        EXPECT_FALSE(e.success);
        EXPECT_EQ(e.message, kArchiveChangedMessage);
        EXPECT_TRUE(stdfs::is_empty(out));
    }

    // Waits until the worker reports the given title.
    bool wait_for_title(const std::string& title) {
        return test::wait_until(
            [&] {
                const TaskProgress p = ctl->progress_snapshot();
                return p.active && p.title == title;
            },
            30s);
    }
};

// ---------------------------------------------------------------------------
// Tabs

TEST_F(ArchiveControllerTest, CloseTabMovesTheActiveIndexAsTabsShift) {
    const stdfs::path a = archive("a.img"), b = archive("b.img"), c = archive("c.img");
    struct Case {
        std::size_t active;
        std::size_t close;
        std::optional<std::size_t> active_after;
        std::string active_name_after;
    };
    const Case cases[] = {
        {2, 0, 1, "c.img"},  // C active, close A: index 2 out of range, new last tab (C)
        {1, 0, 1, "c.img"},  // B active, close A: the tab after B
        {2, 2, 1, "b.img"},  // the active last tab closed: the new last tab
        {0, 1, 0, "a.img"},  // a later tab closed: the active tab stays
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "active " << k.active << " close " << k.close);
        ctl = std::make_unique<ArchiveController>(settings_path);
        open_tabs({a, b, c});
        ctl->set_active_tab(k.active);
        EXPECT_FALSE(ctl->close_tab(3));
        ASSERT_TRUE(ctl->close_tab(k.close));
        ASSERT_EQ(ctl->documents.size(), 2u);
        EXPECT_EQ(ctl->active_tab, k.active_after);
        ASSERT_NE(ctl->active_document(), nullptr);
        EXPECT_EQ(ctl->active_document()->archive.data.path.filename(), k.active_name_after);
    }

    ASSERT_TRUE(ctl->close_tab(0));
    ASSERT_TRUE(ctl->close_tab(0));
    EXPECT_FALSE(ctl->active_tab.has_value());
    EXPECT_EQ(ctl->active_document(), nullptr);
    EXPECT_EQ(ctl->active_document_serial(), 0u);
    EXPECT_FALSE(ctl->close_tab(0));
}

TEST_F(ArchiveControllerTest, OutOfRangeActiveIndexCountsAsNoActiveTab) {
    open_tabs({archive("a.img")});
    ctl->set_active_tab(5);
    EXPECT_EQ(ctl->active_tab, 0u);
    ctl->active_tab = 7;  // the user interface writes it directly
    EXPECT_EQ(ctl->active_document(), nullptr);
    EXPECT_EQ(ctl->active_document_serial(), 0u);

    // The active-tab tasks do nothing and leave the controller idle.
    ctl->start_validate_active(false);
    EXPECT_FALSE(ctl->is_busy());
    ctl->start_export_active({}, true, dir.path);
    EXPECT_FALSE(ctl->is_busy());
    ctl->start_manual_backup_active("note");
    EXPECT_FALSE(ctl->is_busy());
    ctl->start_commit_active(true);
    EXPECT_FALSE(ctl->is_busy());
    EXPECT_TRUE(ctl->poll_completions().empty());
    EXPECT_FALSE(on_disk(dir / "backups"));
}

// ---------------------------------------------------------------------------
// Installing completions

TEST_F(ArchiveControllerTest, OpenOfAnOpenPathReplacesItsTabWithANewSerial) {
    const stdfs::path a = archive("a.img"), b = archive("b.img");
    open_tabs({a, b});
    ctl->set_active_tab(1);
    const std::uint64_t serial_a = ctl->document_serial(0);
    const std::uint64_t serial_b = ctl->document_serial(1);
    EXPECT_NE(serial_a, 0u);
    EXPECT_NE(serial_a, serial_b);
    ASSERT_EQ(ctl->settings.recent_files.size(), 2u);
    EXPECT_EQ(ctl->settings.recent_files.front(), b);

    test::deliver(*ctl, completion_with(AsyncTaskKind::Open, open_document(a)));
    auto taken = ctl->poll_completions();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_FALSE(taken[0].document.has_value());  // moved into the tab
    ASSERT_EQ(ctl->documents.size(), 2u);
    EXPECT_EQ(ctl->active_tab, 0u);
    EXPECT_NE(ctl->document_serial(0), serial_a);
    EXPECT_NE(ctl->document_serial(0), serial_b);
    EXPECT_EQ(ctl->document_serial(1), serial_b);
    EXPECT_EQ(ctl->settings.recent_files.front(), a);
    EXPECT_EQ(ctl->settings.recent_files.size(), 2u);
    EXPECT_TRUE(on_disk(settings_path));

    // Another spelling of the same file, or a link to it, is that tab, and
    // one recent file under the file's final path.
    std::vector<stdfs::path> spellings = {dir.path / "." / "a.img"};
#ifdef _WIN32
    spellings.push_back(dir / "A.IMG");  // Windows names ignore case
#else
    stdfs::create_symlink("a.img", dir / "link.img");
    spellings.push_back(dir / "link.img");
#endif
    for (const stdfs::path& again : spellings) {
        SCOPED_TRACE(again.string());
        ctl->set_active_tab(1);
        const std::uint64_t before = ctl->document_serial(0);
        test::deliver(*ctl, completion_with(AsyncTaskKind::Open, open_document(again)));
        ctl->poll_completions();
        EXPECT_EQ(ctl->documents.size(), 2u);
        EXPECT_EQ(ctl->active_tab, 0u);
        EXPECT_NE(ctl->document_serial(0), before);
        EXPECT_EQ(ctl->documents[0]->archive.data.path, again);
        EXPECT_EQ(ctl->settings.recent_files, (std::vector<stdfs::path>{fs::final_path(a), b}));
    }

    // A created archive at an open path replaces that tab too.
    test::deliver(*ctl, completion_with(AsyncTaskKind::Create, open_document(b)));
    ctl->poll_completions();
    EXPECT_EQ(ctl->documents.size(), 2u);
    EXPECT_EQ(ctl->active_tab, 1u);
    EXPECT_NE(ctl->document_serial(1), serial_b);
}

TEST_F(ArchiveControllerTest, OpenOfAFileWithUnsavedChangesKeepsThemAndFails) {
    const stdfs::path a = archive("a.img"), b = archive("b.img");
    std::error_code ec;
    stdfs::create_hard_link(a, dir / "hard.img", ec);
    ASSERT_FALSE(ec);
    open_tabs({a, b});
    stage_delete_at(*ctl->documents[0], {1});
    const ArchiveDocument* kept = ctl->documents[0].get();
    const std::uint64_t serial = ctl->document_serial(0);
    const auto recent = ctl->settings.recent_files;

    std::vector<stdfs::path> spellings = {a, dir / "hard.img", dir.path / "." / "a.img"};
#ifdef _WIN32
    spellings.push_back(dir / "A.IMG");  // Windows names ignore case
#endif
    for (const stdfs::path& again : spellings) {
        SCOPED_TRACE(again.string());
        ctl->set_active_tab(1);
        test::deliver(*ctl, completion_with(AsyncTaskKind::Open, open_document(again)));
        auto taken = ctl->poll_completions();
        ASSERT_EQ(taken.size(), 1u);
        EXPECT_FALSE(taken[0].success);
        EXPECT_EQ(taken[0].message, ArchiveController::kOpenWithUnsavedChangesMessage);
        EXPECT_EQ(taken[0].detail, platform::to_utf8(again));
        EXPECT_EQ(ctl->documents.size(), 2u);
        EXPECT_EQ(ctl->active_tab, 0u);
        EXPECT_EQ(ctl->documents[0].get(), kept);
        EXPECT_EQ(ctl->document_serial(0), serial);
        EXPECT_TRUE(ctl->documents[0]->has_pending_changes());
        EXPECT_EQ(ctl->settings.recent_files, recent);

        ctl->set_active_tab(1);
        auto sync = ctl->open_archive_sync(again);
        EXPECT_FALSE(sync.is_ok());
        EXPECT_EQ(sync.error->message, ArchiveController::kOpenWithUnsavedChangesMessage);
        EXPECT_EQ(ctl->active_tab, 0u);
        EXPECT_EQ(ctl->documents[0].get(), kept);
    }
}

TEST_F(ArchiveControllerTest, CompletionsThatInstallNothing) {
    const stdfs::path a = archive("a.img");
    open_tabs({a});
    const ArchiveDocument* tab = ctl->documents[0].get();
    const auto recent = ctl->settings.recent_files;

    AsyncCompletion failed = completion_with(AsyncTaskKind::Open, open_document(archive("x.img")), std::nullopt, false);
    failed.message = "Failed to open archive for reading.";
    test::deliver(*ctl, std::move(failed));
    test::deliver(*ctl, completion_with(AsyncTaskKind::Commit, open_document(a), 1));
    test::deliver(*ctl, completion_with(AsyncTaskKind::RestoreBackup, std::nullopt, 0));
    test::deliver(*ctl, completion_with(AsyncTaskKind::RestoreBackup, open_document(a), std::nullopt));
    AsyncCompletion validate = completion_with(AsyncTaskKind::Validate, std::nullopt, 1);
    validate.validation_report.emplace().error_count = 9;
    test::deliver(*ctl, std::move(validate));

    auto taken = ctl->poll_completions();
    ASSERT_EQ(taken.size(), 5u);
    EXPECT_EQ(taken[0].message, "Failed to open archive for reading.");
    EXPECT_EQ(taken[1].kind, AsyncTaskKind::Commit);
    EXPECT_EQ(ctl->documents.size(), 1u);
    EXPECT_EQ(ctl->documents[0].get(), tab);
    EXPECT_EQ(ctl->documents[0]->archive.report.error_count, 0u);
    EXPECT_EQ(ctl->settings.recent_files, recent);
}

TEST_F(ArchiveControllerTest, CompletionsInstallInQueueOrder) {
    const stdfs::path a = archive("a.img");
    open_tabs({a});
    stage_delete_at(*ctl->documents[0], {0});

    // A validation installs its report only; a commit then replaces the document.
    AsyncCompletion validate = completion_with(AsyncTaskKind::Validate, std::nullopt, 0);
    validate.validation_report.emplace().warning_count = 4;
    test::deliver(*ctl, std::move(validate));
    EXPECT_TRUE(ctl->poll_completions().front().success);
    EXPECT_EQ(ctl->documents[0]->archive.report.warning_count, 4u);
    EXPECT_TRUE(ctl->documents[0]->has_pending_changes());

    AsyncCompletion second = completion_with(AsyncTaskKind::Validate, std::nullopt, 0);
    second.validation_report.emplace().warning_count = 7;
    test::deliver(*ctl, completion_with(AsyncTaskKind::Commit, open_document(a), 0));
    test::deliver(*ctl, std::move(second));
    const std::uint64_t before = ctl->document_serial(0);
    ctl->poll_completions();
    EXPECT_NE(ctl->document_serial(0), before);
    EXPECT_FALSE(ctl->documents[0]->has_pending_changes());
    EXPECT_EQ(ctl->documents[0]->archive.report.warning_count, 7u);
}

TEST_F(ArchiveControllerTest, OpenArchiveSync) {
    const stdfs::path a = archive("a.img");
    auto missing = ctl->open_archive_sync(dir / "missing.img");
    ASSERT_FALSE(missing.is_ok());
    EXPECT_FALSE(missing.error->message.empty());
    EXPECT_TRUE(ctl->documents.empty());
    EXPECT_FALSE(on_disk(settings_path));

    ASSERT_TRUE(ctl->open_archive_sync(a).is_ok());
    EXPECT_EQ(ctl->active_tab, 0u);
    ASSERT_EQ(ctl->settings.recent_files.size(), 1u);
    EXPECT_TRUE(on_disk(settings_path));

    // Opened again: same tab, new document, recent files and file untouched.
    ctl->settings.recent_files.clear();
    open_tabs({archive("b.img")});
    ctl->settings.recent_files.clear();
    const std::uint64_t serial = ctl->document_serial(0);
    ASSERT_TRUE(ctl->open_archive_sync(a).is_ok());
    EXPECT_EQ(ctl->documents.size(), 2u);
    EXPECT_EQ(ctl->active_tab, 0u);
    EXPECT_NE(ctl->document_serial(0), serial);
    EXPECT_TRUE(ctl->settings.recent_files.empty());
}

// Two windows on one settings file, each started before the other saved: a
// save writes what its window changed over what the file holds then, so a
// setting saved in one and the archives it opened survive the other's opens.
TEST_F(ArchiveControllerTest, TwoWindowsKeepEachOthersSavedSettings) {
    const stdfs::path x = archive("x.img"), y = archive("y.img");
    ArchiveController other(settings_path);
    ASSERT_TRUE(ctl->open_archive_sync(x).is_ok());
    ctl->settings.verify_payloads_on_open = true;
    ASSERT_TRUE(ctl->save_settings().is_ok());

    ASSERT_TRUE(other.open_archive_sync(y).is_ok());
    EXPECT_FALSE(other.settings.verify_payloads_on_open);  // its own, until it changes it
    AppSettings on_disk = AppSettingsStore::load_or_default(settings_path);
    EXPECT_TRUE(on_disk.verify_payloads_on_open);
    EXPECT_EQ(on_disk.recent_files, (std::vector<stdfs::path>{fs::final_path(y), fs::final_path(x)}));
    EXPECT_EQ(other.settings.recent_files, on_disk.recent_files);

    // The first window's archive again: to the front of the file's list.
    ctl->close_tab(0);
    ASSERT_TRUE(ctl->open_archive_sync(x).is_ok());
    other.settings.show_sidebar = false;
    ASSERT_TRUE(other.save_settings().is_ok());
    on_disk = AppSettingsStore::load_or_default(settings_path);
    EXPECT_TRUE(on_disk.verify_payloads_on_open);
    EXPECT_FALSE(on_disk.show_sidebar);
    EXPECT_EQ(on_disk.recent_files, (std::vector<stdfs::path>{fs::final_path(x), fs::final_path(y)}));
    EXPECT_TRUE(ctl->settings.show_sidebar);

    // A window that sets a field back writes it back.
    ctl->settings.verify_payloads_on_open = false;
    ASSERT_TRUE(ctl->save_settings().is_ok());
    EXPECT_FALSE(AppSettingsStore::load_or_default(settings_path).verify_payloads_on_open);
    EXPECT_FALSE(AppSettingsStore::load_or_default(settings_path).show_sidebar);
}

// ---------------------------------------------------------------------------
// Tasks

TEST_F(ArchiveControllerTest, OpenCreateAndValidateTasks) {
    ctl->start_open_archive(dir / "missing.img");
    AsyncCompletion missing = finish_one();
    EXPECT_EQ(missing.kind, AsyncTaskKind::Open);
    EXPECT_FALSE(missing.success);
    EXPECT_FALSE(missing.message.empty());
    EXPECT_TRUE(ctl->documents.empty());
    EXPECT_TRUE(ctl->settings.recent_files.empty());

    ctl->start_create_archive(dir / "new.img");
    AsyncCompletion created = finish_one();
    ASSERT_TRUE(created.success) << created.message << " " << created.detail;
    EXPECT_EQ(created.message, "Created empty archive new.img");
    EXPECT_TRUE(created.detail.empty());
    ASSERT_EQ(ctl->documents.size(), 1u);
    EXPECT_TRUE(ctl->documents[0]->entries.empty());

    const stdfs::path a = archive("a.img");
    ctl->settings.verify_payloads_on_open = true;
    ctl->start_open_archive(a);
    AsyncCompletion opened = finish_one();
    ASSERT_TRUE(opened.success);
    EXPECT_EQ(opened.message, "Opened a.img");
    EXPECT_EQ(ctl->active_tab, 1u);
    EXPECT_EQ(ctl->documents[1]->entries.size(), 3u);
    TaskProgress p = ctl->progress_snapshot();
    EXPECT_FALSE(p.active);
    EXPECT_EQ(p.title, "Verifying payload readability");
    EXPECT_EQ(p.detail, "Checking entry sectors");
    EXPECT_EQ(p.done, 3u);
    EXPECT_EQ(p.total, 3u);

    stage_delete_at(*ctl->documents[1], {0});
    ctl->start_validate_active(true);
    AsyncCompletion validated = finish_one();
    ASSERT_TRUE(validated.success);
    EXPECT_EQ(validated.message, "Validation finished (0 errors, 0 warnings)");
    EXPECT_EQ(validated.tab_index, 1u);
    EXPECT_TRUE(ctl->documents[1]->has_pending_changes());  // only the report changed
    EXPECT_EQ(ctl->progress_snapshot().title, "Validating entry payloads");

    // A validation of an archive gone from disk fails for its tab.
    stdfs::remove(a);
    ctl->start_validate_active(false);
    AsyncCompletion gone = finish_one();
    EXPECT_FALSE(gone.success);
    EXPECT_EQ(gone.tab_index, 1u);
}

// Export all into the folder of a file that the staged edits of any tab read
// from: that file's item fails with the reason and leaves it, the others are
// written, and the commit then stores the user's file.
TEST_F(ArchiveControllerTest, ExportNeverWritesOverAFileOfAnyTabsStagedEdits) {
    struct Case {
        const char* what;
        std::size_t staging_tab;  // 0: the exporting tab; 1: another
        bool by_import;           // imported with AutoRename, else replacing the tab's first entry
    };
    const Case cases[] = {{"replace in the exporting tab", 0, false},
                          {"import with AutoRename in the exporting tab", 0, true},
                          {"replace in another tab", 1, false}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string n = std::to_string(i);
        const std::size_t base = ctl->documents.size();
        open_tabs({archive("a" + n + ".img", {"a.dff", "b.txd", "c.col"}), archive("o" + n + ".img", {"o.dff"})});
        const stdfs::path mods = dir / ("mods" + n);
        stdfs::create_directory(mods);
        const stdfs::path model = mods / "b.txd";
        std::ofstream(model, std::ios::binary) << "the user's model";
        ArchiveDocument& staging = *ctl->documents[base + c.staging_tab];
        if (c.by_import)
            ASSERT_EQ(staging.stage_import({model}, DuplicateImportPolicy::AutoRename).value->renamed, 1u);
        else
            ASSERT_TRUE(staging.stage_replace(staging.entries[0].id, model).is_ok());

        ctl->set_active_tab(base);
        ctl->start_export_active({}, true, mods);
        AsyncCompletion e = finish_one();
        ASSERT_TRUE(e.extraction_result.has_value()) << e.message;
        const core::ExtractionResult& r = *e.extraction_result;
        EXPECT_EQ(r.extracted, r.requested - 1);
        ASSERT_EQ(r.failures.size(), 1u);
        EXPECT_EQ(r.failures[0].name, "b.txd");
        EXPECT_EQ(r.failures[0].message,
                  "Extraction target is a file that staged edits read from; it was not written.");
        EXPECT_EQ(file_text(model), "the user's model");
        EXPECT_TRUE(on_disk(mods / "a.dff"));
        EXPECT_TRUE(on_disk(mods / "c.col"));

        ctl->set_active_tab(base + c.staging_tab);
        ctl->start_commit_active(false);
        AsyncCompletion committed = finish_one();
        ASSERT_TRUE(committed.success) << committed.message << " " << committed.detail;
        const ArchiveDocument& after = *ctl->documents[base + c.staging_tab];
        const DocumentEntry& stored = c.by_import ? after.entries.back() : after.entries.front();
        std::string payload = file_text(after.archive.data.path).substr(stored.offset_bytes, 16);
        EXPECT_EQ(payload, "the user's model");
    }
}

TEST_F(ArchiveControllerTest, ExportWritesTheChosenActiveEntriesOnce) {
    const stdfs::path a = archive("a.img", {"a.dff", "b.txd", "c.col", "d.ifp"});
    open_tabs({a});
    ArchiveDocument& doc = *ctl->documents[0];
    stage_delete_at(doc, {2});
    // An added entry comes from its staged file.
    const stdfs::path staged = dir / "e.dat";
    std::ofstream(staged, std::ios::binary) << "staged bytes";
    ASSERT_TRUE(doc.stage_import({staged}, DuplicateImportPolicy::Ask).is_ok());
    const std::uint64_t added = doc.entries.back().id;

    const stdfs::path out = dir / "out";
    stdfs::create_directory(out);
    ctl->start_export_active({added, doc.entries[2].id, doc.entries[1].id, doc.entries[1].id, 12345}, false, out);
    AsyncCompletion c = finish_one();
    ASSERT_TRUE(c.success) << c.message;
    EXPECT_EQ(c.message, "Exported 2 of 2 entry(s)");
    EXPECT_FALSE(c.tab_index.has_value());
    ASSERT_TRUE(c.extraction_result.has_value());
    EXPECT_TRUE(on_disk(out / "b.txd"));
    EXPECT_FALSE(on_disk(out / "c.col"));
    const std::string text = file_text(out / "e.dat");
    EXPECT_EQ(text, "staged bytes");

    ctl->start_export_active({}, true, out);
    EXPECT_EQ(finish_one().message, "Exported 4 of 4 entry(s)");

    ctl->start_export_active({doc.entries[2].id}, false, out);
    EXPECT_EQ(finish_one().message, "Exported 0 of 0 entry(s)");

    ctl->start_export_active({}, true, dir / "nowhere");
    AsyncCompletion missing = finish_one();
    EXPECT_FALSE(missing.success);
    EXPECT_EQ(missing.message, "Target extraction directory does not exist.");
    EXPECT_FALSE(on_disk(dir / "nowhere"));
}

// A temporary that a killed extraction left goes with the next export into
// its folder once its writer has ended and nobody has written it for an
// hour; one of a running writer, or written lately, stays.
TEST_F(ArchiveControllerTest, AnExportRemovesWhatKilledExtractionsLeftInItsFolder) {
    open_tabs({archive("a.img")});
    const stdfs::path out = dir / "out";
    stdfs::create_directory(out);
    const std::string dead = std::to_string(test::ended_process_id());
    const std::string alive = std::to_string(test::running_process_id());
    const stdfs::path aged = out / ("bigok.dff." + dead + ".12.extracttmp");
    const stdfs::path lately = out / ("recent.dff." + dead + ".13.extracttmp");
    const stdfs::path running = out / ("mine.dff." + alive + ".14.extracttmp");
    const stdfs::path other = out / ("notes.txt." + dead + ".15.tmp");
    for (const stdfs::path& p : {aged, lately, running, other}) std::ofstream(p, std::ios::binary) << "part";
    for (const stdfs::path& p : {aged, running, other}) test::set_written_long_ago(p);

    ctl->start_export_active({}, true, out);
    AsyncCompletion c = finish_one();
    ASSERT_TRUE(c.success) << c.message << " " << c.detail;
    EXPECT_FALSE(on_disk(aged));
    EXPECT_TRUE(on_disk(lately));
    EXPECT_TRUE(on_disk(running));
    EXPECT_TRUE(on_disk(other));
    EXPECT_TRUE(on_disk(out / "a.dff"));

    // The document's own exports (export all, a batch's) tidy the same way.
    const stdfs::path again = out / ("again.dff." + dead + ".16.extracttmp");
    std::ofstream(again, std::ios::binary) << "part";
    test::set_written_long_ago(again);
    const fs::Result<core::ExtractionResult> all = ctl->documents[0]->export_all(out, {});
    ASSERT_TRUE(all.is_ok()) << all.error->message;
    EXPECT_FALSE(on_disk(again));
    EXPECT_TRUE(on_disk(running));
}

// Items that fail make the export say so, and its detail names them with
// their reasons: the first five, then how many more.
TEST_F(ArchiveControllerTest, AnExportWithFailedItemsCountsAndNamesThem) {
    const std::string kReserved = "Filename matches a reserved Windows device name.";
    const auto refused = [&](const std::string& name) {
        return name + ": Unsafe export filename rejected. (" + name + ": " + kReserved + ")";
    };
    const stdfs::path out = dir / "out";
    stdfs::create_directory(out);
    open_tabs({archive("a.img", {"ok.dff", "conin$.dat"}),
               archive("b.img", {"conout$", "con.txd", "prn.dff", "ok.dff", "aux", "nul.col", "com1.ifp"})});

    ctl->set_active_tab(0);
    ctl->start_export_active({}, true, out);
    const AsyncCompletion one = finish_one();
    ASSERT_TRUE(one.success) << one.message;
    EXPECT_EQ(one.message, "Exported 1 of 2 entry(s), 1 failed");
    EXPECT_EQ(one.detail, refused("conin$.dat"));
    EXPECT_FALSE(on_disk(out / "conin$.dat"));

    ctl->set_active_tab(1);
    ctl->start_export_active({}, true, out);
    const AsyncCompletion many = finish_one();
    EXPECT_EQ(many.message, "Exported 1 of 7 entry(s), 6 failed");
    EXPECT_EQ(many.detail, refused("conout$") + "\n" + refused("con.txd") + "\n" + refused("prn.dff") + "\n" +
                               refused("aux") + "\n" + refused("nul.col") + "\nand 1 more.");
}

TEST_F(ArchiveControllerTest, ManualBackupAndRestore) {
    const stdfs::path a = archive("a.img");
    open_tabs({a});
    ctl->start_manual_backup_active("before mods");
    AsyncCompletion backup = finish_one();
    ASSERT_TRUE(backup.success) << backup.message << " " << backup.detail;
    ASSERT_TRUE(backup.backup_record.has_value());
    const BackupRecord record = *backup.backup_record;
    EXPECT_EQ(backup.message, "Manual backup created: " + record.id);
    EXPECT_EQ(record.reason, "before mods");
    EXPECT_EQ(record.kind, BackupKind::Manual);
    EXPECT_EQ(ctl->progress_snapshot().title, "Creating manual backup");

    // Without a tab nothing is reopened; with one, the tab takes the restored file.
    write_archive(a, {"z.dff"});
    ctl->start_restore_backup(record, std::nullopt);
    AsyncCompletion plain = finish_one();
    ASSERT_TRUE(plain.success) << plain.message << " " << plain.detail;
    EXPECT_EQ(plain.message, "Restored backup " + record.id);
    EXPECT_FALSE(plain.document.has_value());
    EXPECT_EQ(ctl->progress_snapshot().detail, record.id);

    stage_delete_at(*ctl->documents[0], {0});
    const std::uint64_t serial = ctl->document_serial(0);
    ctl->start_restore_backup(record, 0);
    AsyncCompletion into_tab = finish_one();
    ASSERT_TRUE(into_tab.success);
    EXPECT_EQ(into_tab.tab_index, 0u);
    EXPECT_NE(ctl->document_serial(0), serial);
    EXPECT_FALSE(ctl->documents[0]->has_pending_changes());
    EXPECT_EQ(ctl->documents[0]->entries.size(), 3u);

    BackupRecord gone = record;
    gone.backup_file_path = dir / "backups" / "gone.img";
    ctl->start_restore_backup(gone, 0);
    AsyncCompletion failed = finish_one();
    EXPECT_FALSE(failed.success);
    EXPECT_EQ(failed.message, "Backup file is missing on disk.");
    EXPECT_EQ(failed.tab_index, 0u);
}

// A restore into a tab goes only where the record says: to the tab's file
// when the tab was opened by another spelling of its name (on Windows its
// short name or \\?\ form too), never by a hard link of it, whose
// replacement would leave the tab's file with its old bytes. The refusal
// says that the tab's file is another name of the recorded one, and comes
// before the restore is asked for (restore_refusal) as well as in the task.
TEST_F(ArchiveControllerTest, RestoreIntoATabGoesOnlyToTheRecordedPath) {
    stdfs::create_directories(dir / "long folder name");
    const stdfs::path a = dir.path / "long folder name" / "long archive name.img";
    write_archive(a, {"a.dff", "b.txd", "c.col"});
    const stdfs::path hard = dir / "hard.img";
    const fs::Result<BackupRecord> of_a = ctl->backup_manager.create_backup(a, BackupKind::Manual, "");
    ASSERT_TRUE(of_a.is_ok());
    const test::PathSpellings other(a);
    for (const test::PathSpelling& spelling : other.spellings()) {
        SCOPED_TRACE(spelling.what);
        std::error_code ec;
        stdfs::remove(hard, ec);
        stdfs::create_hard_link(a, hard, ec);
        ASSERT_FALSE(ec) << ec.message();
        const fs::Result<BackupRecord> of_hard = ctl->backup_manager.create_backup(hard, BackupKind::Manual, "");
        ASSERT_TRUE(of_hard.is_ok());
        open_tabs({spelling.path});
        write_archive(a, {"z.dff"});
        const std::string changed = file_text(a);
        const std::uint64_t serial = ctl->document_serial(0);

        const std::optional<fs::ErrorInfo> asked = ctl->restore_refusal(*of_hard.value, 0);
        ASSERT_TRUE(asked.has_value());
        EXPECT_EQ(asked->message, BackupManager::kTabIsAnotherNameMessage);
        EXPECT_EQ(asked->detail, platform::to_utf8(of_hard.value->original_archive_path) + "; this tab: " +
                                     platform::to_utf8(ctl->documents[0]->real_path()));
        EXPECT_FALSE(ctl->restore_refusal(*of_a.value, 0).has_value());
        ctl->start_restore_backup(*of_hard.value, 0);
        AsyncCompletion refused = finish_one();
        EXPECT_FALSE(refused.success);
        EXPECT_EQ(refused.message, BackupManager::kTabIsAnotherNameMessage);
        EXPECT_EQ(refused.detail, asked->detail);
        EXPECT_EQ(file_text(a), changed);
        EXPECT_EQ(fs::same_file(a, hard), fs::Sameness::Same);
        EXPECT_EQ(ctl->document_serial(0), serial);

        ctl->start_restore_backup(*of_a.value, 0);
        AsyncCompletion restored = finish_one();
        ASSERT_TRUE(restored.success) << restored.message << " " << restored.detail;
        EXPECT_EQ(file_text(a), file_text(of_a.value->backup_file_path));
        // A spelling through a short alias shows the long name it stands for.
        // Wine makes short names from a hash of the long one, so whether a
        // scratch folder's alias has that form (ends in "~" and digits)
        // changes from run to run.
        const stdfs::path shown =
            fs::holds_short_alias(spelling.path) ? ctl->documents[0]->real_path() : spelling.path;
        EXPECT_EQ(ctl->documents[0]->archive.data.path, shown);
        EXPECT_EQ(ctl->documents[0]->entries.size(), 3u);
        ASSERT_TRUE(ctl->close_tab(0));
    }
    // A tab opened through the hard link (made again: the restore gave the
    // archive a file of its own), and the backup made of the archive.
    std::error_code ec;
    stdfs::remove(hard, ec);
    stdfs::create_hard_link(a, hard, ec);
    ASSERT_FALSE(ec) << ec.message();
    open_tabs({hard});
    const std::string before = file_text(a);
    ctl->start_restore_backup(*of_a.value, 0);
    const AsyncCompletion through_link = finish_one();
    EXPECT_FALSE(through_link.success);
    EXPECT_EQ(through_link.message, BackupManager::kTabIsAnotherNameMessage);
    EXPECT_EQ(through_link.detail,
              platform::to_utf8(of_a.value->original_archive_path) + "; this tab: " + platform::to_utf8(hard));
    EXPECT_EQ(file_text(a), before);
    if (!other.not_staged().empty()) GTEST_SKIP() << "not staged here: " << other.not_staged().front();
}

// The index keeps paths as UTF-8 text: a folder named with byte 0xFC comes
// back as another folder. Such a record lists under the archive's tab, but its
// restore is refused, with the tab and without, and creates nothing.
TEST_F(ArchiveControllerTest, RestoreFromAFolderWhoseNameIsNotUtf8IsRefused) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows file names are UTF-16";
#else
    const stdfs::path folder = dir / "mods\xFC";
    stdfs::create_directory(folder);
    const stdfs::path a = folder / "a.img";
    write_archive(a, {"a.dff", "b.txd", "c.col"});
    open_tabs({a});
    // No backup of it is made any more; one that an earlier release made and
    // recorded lossily is written here as that release wrote it.
    ctl->start_manual_backup_active("");
    const AsyncCompletion not_made = finish_one();
    EXPECT_FALSE(not_made.success);
    EXPECT_EQ(not_made.message, BackupManager::kArchiveNameNotTextMessage);
    BackupRecord earlier;
    earlier.id = "a_20260102_030405_manual.img";
    earlier.backup_file_path = ctl->backup_manager.backup_dir / earlier.id;
    earlier.original_archive_path = platform::from_utf8(platform::to_utf8(a));
    earlier.sha256_hex = BackupManager::compute_file_sha256(a);
    stdfs::create_directories(ctl->backup_manager.backup_dir);
    stdfs::copy_file(a, earlier.backup_file_path);
    ASSERT_TRUE(ctl->backup_manager.save_index({earlier}).is_ok());
    write_archive(a, {"z.dff"});
    const std::string current = file_text(a);
    const std::uint64_t serial = ctl->document_serial(0);

    const std::vector<BackupRecord> listed = ctl->backup_manager.list_backups(a);
    ASSERT_EQ(listed.size(), 1u);
    const stdfs::path recorded_folder = listed[0].original_archive_path.parent_path();
    ASSERT_NE(recorded_folder, folder);
    for (const std::optional<std::size_t> tab : {std::optional<std::size_t>(0), std::optional<std::size_t>()}) {
        ctl->start_restore_backup(listed[0], tab);
        AsyncCompletion r = finish_one();
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.message, BackupManager::kRecordedPathMismatchMessage);
        EXPECT_EQ(r.detail, platform::to_utf8(listed[0].original_archive_path));
    }
    EXPECT_FALSE(on_disk(recorded_folder));
    EXPECT_EQ(file_text(a), current);
    EXPECT_EQ(ctl->document_serial(0), serial);
    EXPECT_EQ(ctl->backup_manager.list_backups(stdfs::path()).size(), 1u);
#endif
}

TEST_F(ArchiveControllerTest, CommitRebuildsAndReplacesTheTab) {
    const stdfs::path a = archive("a.img");
    open_tabs({a});
    ArchiveDocument& doc = *ctl->documents[0];
    stage_delete_at(doc, {0, 1, 2});
    const std::uint64_t serial = ctl->document_serial(0);

    ctl->start_commit_active(true);
    AsyncCompletion c = finish_one();
    ASSERT_TRUE(c.success) << c.message << " " << c.detail;
    EXPECT_EQ(c.message, "Rebuilt and verified a.img");
    EXPECT_EQ(c.tab_index, 0u);
    ASSERT_TRUE(c.commit_result.has_value());
    EXPECT_EQ(c.commit_result->archive_path, a);
    EXPECT_EQ(c.commit_result->build.output_path, a);
    ASSERT_TRUE(c.commit_result->backup.has_value());
    EXPECT_EQ(c.commit_result->backup->reason, "Automatic pre-commit backup (3 change(s))");
    EXPECT_EQ(c.commit_result->backup->kind, BackupKind::Automatic);
    EXPECT_NE(ctl->document_serial(0), serial);
    EXPECT_TRUE(ctl->documents[0]->entries.empty());
    EXPECT_FALSE(ctl->any_unsaved_changes());
    for (const auto& e : stdfs::directory_iterator(dir.path)) {
        EXPECT_EQ(e.path().string().find(".rebuild.tmp"), std::string::npos) << e.path();
    }
}

// A tab opened through a symbolic link: the commit, its backup and a restore
// all go to the file the link names; the link stays a link and the tab keeps
// the name it was opened under.
TEST_F(ArchiveControllerTest, ALinkedArchiveIsCommittedBackedUpAndRestoredThroughItsLink) {
#ifdef _WIN32
    GTEST_SKIP() << "the Windows build cannot make symbolic links";
#else
    stdfs::create_directory(dir / "store");
    const stdfs::path real = archive("store/real.img");
    const stdfs::path link = dir / "link.img";
    stdfs::create_symlink(stdfs::path("store") / "real.img", link);
    open_tabs({link});
    EXPECT_EQ(ctl->documents[0]->real_path(), stdfs::canonical(real));
    stage_delete_at(*ctl->documents[0], {0});

    ctl->start_commit_active(true);
    AsyncCompletion c = finish_one();
    ASSERT_TRUE(c.success) << c.message << " " << c.detail;
    EXPECT_EQ(c.message, "Rebuilt and verified link.img");
    EXPECT_TRUE(stdfs::is_symlink(stdfs::symlink_status(link)));
    EXPECT_EQ(open_document(real).entries.size(), 2u);
    EXPECT_EQ(ctl->documents[0]->archive.data.path, link);
    EXPECT_EQ(ctl->documents[0]->entries.size(), 2u);
    ASSERT_TRUE(c.commit_result && c.commit_result->backup);
    const BackupRecord backup = *c.commit_result->backup;
    EXPECT_EQ(backup.original_archive_path, stdfs::canonical(real));
    EXPECT_EQ(open_document(backup.backup_file_path).entries.size(), 3u);
    // The inspector lists the backups of the tab's path.
    ASSERT_EQ(ctl->backup_manager.list_backups(link).size(), 1u);
    for (const stdfs::path& folder : {dir.path, dir / "store"}) {
        for (const auto& e : stdfs::directory_iterator(folder))
            EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }

    ctl->start_restore_backup(ctl->backup_manager.list_backups(link).front(), 0);
    AsyncCompletion r = finish_one();
    ASSERT_TRUE(r.success) << r.message << " " << r.detail;
    EXPECT_TRUE(stdfs::is_symlink(stdfs::symlink_status(link)));
    EXPECT_EQ(file_text(real), file_text(backup.backup_file_path));
    EXPECT_EQ(ctl->documents[0]->archive.data.path, link);
    EXPECT_EQ(ctl->documents[0]->entries.size(), 3u);
#endif
}

TEST_F(ArchiveControllerTest, CommitWhoseBackupFailsLeavesTheArchiveAndTab) {
    const stdfs::path a = archive("a.img");
    open_tabs({a});
    stage_delete_at(*ctl->documents[0], {0});
    // A file where the backup folder should be.
    std::ofstream(dir / "blocker") << "x";
    ctl->backup_manager.set_backup_directory(dir / "blocker" / "backups");
    const std::string original = file_text(a);

    ctl->start_commit_active(true);
    AsyncCompletion c = finish_one();
    EXPECT_FALSE(c.success);
    EXPECT_EQ(c.message, "Automatic backup failed; rebuild aborted.");
    // The backup's message and, after it, its reason.
    EXPECT_EQ(c.detail.rfind("Failed to create backup directory. (System error ", 0), 0u) << c.detail;
    EXPECT_EQ(c.tab_index, 0u);
    EXPECT_TRUE(ctl->documents[0]->has_pending_changes());
    EXPECT_EQ(file_text(a), original);
}

TEST_F(ArchiveControllerTest, CommitProgressMovesThroughItsPhases) {
    const stdfs::path a = doctest::write_sparse_archive(dir / "big.img", 1000, 16);
    open_tabs({a});
    stage_delete_at(*ctl->documents[0], {0});

    std::vector<std::string> phases;  // titles in the order first reported
    bool figures_moved = false;       // some rebuild or verification report strictly inside its range
    detail::RunnerAccess::of(*ctl).observe_reports([&](const TaskProgress& p) {
        if (phases.empty() || phases.back() != p.title) phases.push_back(p.title);
        if (p.total == 999 && p.done > 1 && p.done < p.total) figures_moved = true;
    });
    ctl->start_commit_active(true);
    AsyncCompletion c = finish_one();
    detail::RunnerAccess::of(*ctl).observe_reports({});
    ASSERT_TRUE(c.success) << c.message << " " << c.detail;
    EXPECT_TRUE(figures_moved);
    EXPECT_EQ(phases, (std::vector<std::string>{"Creating pre-commit backup", "Rebuilding IMG archive",
                                                "Verifying rebuilt archive", "Committing rebuilt archive"}));
    const TaskProgress last = ctl->progress_snapshot();
    EXPECT_FALSE(last.active);
    EXPECT_EQ(last.title, "Committing rebuilt archive");
    EXPECT_EQ(last.detail, "big.img");
    EXPECT_EQ(ctl->documents[0]->entries.size(), 999u);
}

TEST_F(ArchiveControllerTest, CommitAndExportRefuseAnArchiveChangedOnDisk) {
    const stdfs::path a = archive("a.img");
    open_tabs({a});
    stage_delete_at(*ctl->documents[0], {0});
    // Another program rewrites the archive: same names, other offsets.
    write_archive(a, {"x.dff", "a.dff", "b.txd", "c.col"}, 9);
    const std::string rewritten = file_text(a);
    expect_commit_and_export_refused(rewritten);

    // Pending changes keep the stale tab from being reopened; Discard reads it
    // again from disk, and then it commits.
    EXPECT_FALSE(ctl->open_archive_sync(a).is_ok());
    const std::uint64_t stale = ctl->document_serial(0);
    const fs::Result<bool> discarded = ctl->discard_active_changes();
    ASSERT_TRUE(discarded.is_ok());
    EXPECT_TRUE(*discarded.value);
    EXPECT_NE(ctl->document_serial(0), stale);
    EXPECT_EQ(ctl->documents[0]->archive.data.path, a);
    EXPECT_EQ(ctl->documents[0]->entries.size(), 4u);
    EXPECT_FALSE(ctl->documents[0]->has_pending_changes());
    EXPECT_TRUE(ctl->documents[0]->check_unchanged_on_disk().is_ok());
    EXPECT_EQ(file_text(a), rewritten);
    ctl->start_commit_active(false);
    EXPECT_TRUE(finish_one().success);

    // Without staged changes too; a file that can no longer be read keeps the tab as it is.
    write_archive(a, {"y.dff"}, 5);
    ASSERT_TRUE(*ctl->discard_active_changes().value);
    EXPECT_EQ(ctl->documents[0]->entries.size(), 1u);
    EXPECT_FALSE(*ctl->discard_active_changes().value);  // nothing left to discard
    stage_delete_at(*ctl->documents[0], {0});
    const std::uint64_t serial = ctl->document_serial(0);
    stdfs::remove(a);
    const fs::Result<bool> unreadable = ctl->discard_active_changes();
    ASSERT_FALSE(unreadable.is_ok());
    EXPECT_EQ(unreadable.error->message, "Archive file does not exist.");
    EXPECT_EQ(ctl->document_serial(0), serial);
    EXPECT_TRUE(ctl->documents[0]->has_pending_changes());
}

// The tab's file changed while its export read it, once two of the four
// entries are let go (before the batch holding them is written): replaced by
// the same entries in another layout, the export fails saying so, with what
// it exported. One payload rewritten in place keeps the directory, and the
// export then holds the bytes the archive holds: it succeeds.
TEST_F(ArchiveControllerTest, AnExportDuringAChangeOfTheArchiveSaysSo) {
    for (const bool in_place : {true, false}) {
        SCOPED_TRACE(in_place ? "rewritten in place" : "replaced");
        const stdfs::path a = archive("a.img", {"a.dff", "b.txd", "c.col", "d.ifp"});
        test::set_written_long_ago(a);  // a write now is a new modification time
        write_archive(dir / "moved.img", {"d.ifp", "c.col", "b.txd", "a.dff"});
        open_tabs({a});
        bool changed = false;
        bool staged = true;
        detail::RunnerAccess::of(*ctl).observe_reports([&](const TaskProgress& p) {
            if (p.title != "Exporting entries" || p.done != 2 || changed) return;
            changed = true;
            if (in_place) {  // an entry exported already
                std::fstream file(a, std::ios::in | std::ios::out | std::ios::binary);
                file.seekp(1 * 2048);
                file.write("later bytes", 11);
                return;
            }
            std::error_code ec;
            stdfs::rename(dir / "moved.img", a, ec);  // Windows refuses it while a reader holds the file
            staged = !ec;
        });
        const stdfs::path out = dir / (in_place ? "out1" : "out2");
        stdfs::create_directory(out);
        ctl->start_export_active({}, true, out);
        const AsyncCompletion c = finish_one();
        detail::RunnerAccess::of(*ctl).observe_reports({});
        if (!staged) GTEST_SKIP() << "the archive cannot be replaced while it is open here";
        ASSERT_TRUE(changed);
        if (in_place) {
            EXPECT_TRUE(c.success) << c.message << " " << c.detail;
            const test::Bytes archive_now = test::read_file_bytes(a);
            const test::Bytes exported = test::read_file_bytes(out / "a.dff");
            ASSERT_GE(archive_now.size(), 2048 + exported.size());
            EXPECT_EQ(std::string(exported.begin(), exported.begin() + 11), "later bytes");
            EXPECT_TRUE(exported == test::Bytes(archive_now.begin() + 2048, archive_now.begin() + 2048 +
                                                                              static_cast<std::ptrdiff_t>(exported.size())));
        } else {
            EXPECT_FALSE(c.success);
            EXPECT_EQ(c.message, kArchiveChangedDuringExportMessage);
            EXPECT_EQ(c.detail, platform::to_utf8(ctl->documents[0]->real_path()) + ": Exported 4 of 4 entry(s)");
        }
        ASSERT_TRUE(ctl->close_tab(0));
    }
}

// A full check of a tab whose file another archive has replaced never shows
// that archive's findings beside the tab's rows: it is refused, and the
// tab's report stays as it was.
TEST_F(ArchiveControllerTest, AFullCheckOfATabWhoseFileWasReplacedIsRefused) {
    const stdfs::path a = archive("a.img");
    open_tabs({a});
    const std::size_t findings = ctl->documents[0]->archive.report.diagnostics.size();
    // Another archive, whose entries lie past its end: a finding for each.
    test::RawImg other;
    for (const char* name : {"p.dff", "q.txd", "r.col"}) other.record(name, 90, 4);
    test::write_raw_img(dir / "other.img", other);
    stdfs::rename(dir / "other.img", a);
    for (const bool verify : {true, false}) {
        ctl->start_validate_active(verify);
        const AsyncCompletion c = finish_one();
        EXPECT_FALSE(c.success);
        EXPECT_EQ(c.message, ArchiveController::kTabFileChangedMessage);
        EXPECT_EQ(c.detail,
                  platform::to_utf8(ctl->documents[0]->real_path()) + ": replaced by another file since it was read");
        EXPECT_EQ(c.tab_index, 0u);
        EXPECT_EQ(ctl->documents[0]->archive.report.diagnostics.size(), findings);
    }
}

// An archive that cannot be read now (another program holds it without
// sharing) has not changed: the commit and the export give the system's
// reason, write nothing and keep the staged changes, which commit once the
// file can be read again.
TEST_F(ArchiveControllerTest, AnArchiveThatCannotBeReadIsNotAChangedOne) {
    const stdfs::path a = archive("a.img");
    test::UnreadableFile unreadable(a);
    if (!unreadable.skip_reason().empty()) GTEST_SKIP() << unreadable.skip_reason();
    open_tabs({a});
    stage_delete_at(*ctl->documents[0], {0});
    const std::string before = file_text(a);
    const stdfs::path out = dir / "out";
    stdfs::create_directories(out);
#ifdef _WIN32
    const std::string reason = "Win32 error 32: ";  // a sharing violation, then the system's sentence
#else
    const std::string reason = fs::system_error_text(EACCES);
#endif
    if (!unreadable.hold()) GTEST_SKIP() << unreadable.skip_reason();
    ctl->start_commit_active(true);
    const AsyncCompletion c = finish_one();
    ctl->start_export_active({}, true, out);
    const AsyncCompletion e = finish_one();
    unreadable.let_go();
    for (const AsyncCompletion* refused : {&c, &e}) {
        EXPECT_FALSE(refused->success);
        EXPECT_EQ(refused->message, kArchiveReadFailedMessage);
        EXPECT_EQ(refused->detail.rfind(platform::to_utf8(ctl->documents[0]->real_path()) + ": " + reason, 0), 0u)
            << refused->detail;
    }
    EXPECT_TRUE(ctl->documents[0]->has_pending_changes());
    EXPECT_EQ(file_text(a), before);
    EXPECT_FALSE(on_disk(dir / "backups"));
    EXPECT_TRUE(stdfs::is_empty(out));

    ctl->start_commit_active(false);
    const AsyncCompletion committed = finish_one();
    ASSERT_TRUE(committed.success) << committed.message << " " << committed.detail;
    EXPECT_EQ(ctl->documents[0]->entries.size(), 2u);
}

// An archive another program holds without sharing (Windows: a sharing
// violation, Win32 error 32; Linux: a file this thread may not read): opening
// it, backing it up and restoring a backup over it fail with the system's
// own reason, which points at the archive and not at the backup folder.
TEST_F(ArchiveControllerTest, AHeldArchiveIsReportedWithTheSystemsReason) {
    const stdfs::path a = archive("a.img");
    test::UnreadableFile unreadable(a);
    if (!unreadable.skip_reason().empty()) GTEST_SKIP() << unreadable.skip_reason();
    open_tabs({a});
    ctl->start_manual_backup_active("before");
    const AsyncCompletion made = finish_one();
    ASSERT_TRUE(made.success) << made.message << " " << made.detail;
    ASSERT_TRUE(made.backup_record.has_value());
    const std::string before = file_text(a);
#ifdef _WIN32
    const std::string reason = fs::system_error_text(std::error_code(32, std::system_category()));
    EXPECT_EQ(reason.rfind("Win32 error 32: ", 0), 0u) << reason;
#else
    const std::string reason = fs::system_error_text(EACCES);
#endif

    if (!unreadable.hold()) GTEST_SKIP() << unreadable.skip_reason();
    ctl->start_open_archive(a);
    const AsyncCompletion opened = finish_one();
    ctl->start_manual_backup_active("held");
    const AsyncCompletion backed_up = finish_one();
    ctl->start_restore_backup(*made.backup_record, 0);
    const AsyncCompletion restored = finish_one();
    unreadable.let_go();

    EXPECT_FALSE(opened.success);
    EXPECT_EQ(opened.message, "Failed to open archive for reading.");
    EXPECT_EQ(opened.detail, platform::to_utf8(a) + ": " + reason);
    EXPECT_FALSE(backed_up.success);
    EXPECT_EQ(backed_up.message, "Failed to copy archive to backup location.");
    const std::string named = platform::to_utf8(a) + ": " + reason;
    EXPECT_EQ(backed_up.detail, "Failed to copy file. (" + named + ")");
    EXPECT_FALSE(restored.success);
    EXPECT_EQ(restored.message, "Failed to back up the current archive before restore; restore aborted.");
    EXPECT_EQ(restored.detail, "Failed to copy archive to backup location. (Failed to copy file. (" + named + "))");
    EXPECT_EQ(file_text(a), before);
    EXPECT_EQ(ctl->backup_manager.list_backups(a).size(), 1u);
}

// A tab without pending changes whose archive was rewritten is read again; a
// tab with changes, an unchanged file, an index out of range or a closed gate
// leave the tab as it is; a file that can no longer be read says so.
TEST_F(ArchiveControllerTest, ReloadOfAChangedCleanTab) {
    const stdfs::path a = archive("a.img");
    const stdfs::path b = archive("b.img");
    open_tabs({a, b});
    const auto reload = [&](std::size_t tab) {
        const std::uint64_t serial = ctl->document_serial(tab);
        const fs::Result<bool> r = ctl->reload_changed_tab(tab);
        EXPECT_TRUE(r.is_ok());
        EXPECT_EQ(r.is_ok() && *r.value, ctl->document_serial(tab) != serial);
        return r.is_ok() && *r.value;
    };
    EXPECT_FALSE(reload(0));  // unchanged on disk
    EXPECT_FALSE(reload(2));  // no such tab
    write_archive(a, {"x.dff", "a.dff"}, 9);
    write_archive(b, {"y.dff"}, 5);
    stage_delete_at(*ctl->documents[1], {0});
    EXPECT_FALSE(reload(1));  // pending changes: Discard is the way out
    ctl->start_validate_active(false);  // the gate closed while a task runs or waits
    ASSERT_TRUE(test::wait_idle(*ctl, 60s));
    EXPECT_FALSE(reload(0));
    ctl->poll_completions();
    EXPECT_TRUE(reload(0));
    EXPECT_EQ(ctl->documents[0]->entries.size(), 2u);
    EXPECT_TRUE(ctl->documents[0]->check_unchanged_on_disk().is_ok());
    EXPECT_EQ(ctl->active_tab, std::optional<std::size_t>(1));

    stdfs::remove(a);
    const std::uint64_t serial = ctl->document_serial(0);
    const fs::Result<bool> unreadable = ctl->reload_changed_tab(0);
    ASSERT_FALSE(unreadable.is_ok());
    EXPECT_EQ(unreadable.error->message, "Archive file does not exist.");
    EXPECT_EQ(ctl->document_serial(0), serial);
}

TEST_F(ArchiveControllerTest, CommitOfAFileThatIsNotAVer2ArchiveIsRefused) {
    const stdfs::path a = doctest::write_ver1_archive(dir / "old.img");
    const std::string before = file_text(a);
    open_tabs({a});
    const stdfs::path loose = dir / "new.col";
    std::ofstream(loose, std::ios::binary) << "payload";
    ASSERT_TRUE(ctl->stage_import_active({loose}, DuplicateImportPolicy::Ask).is_ok());

    ctl->start_commit_active(true);
    AsyncCompletion c = finish_one();
    EXPECT_FALSE(c.success);
    EXPECT_EQ(c.message, kUnreadableDirectoryMessage);
    EXPECT_EQ(c.detail, "Invalid IMG signature (expected 'VER2').");
    EXPECT_EQ(file_text(a), before);
    EXPECT_TRUE(ctl->documents[0]->has_pending_changes());
    EXPECT_FALSE(on_disk(dir / "backups"));
}

TEST_F(ArchiveControllerTest, CommitAndRestoreOfAnArchiveBeingRewrittenElsewhereFail) {
    const stdfs::path a = archive("a.img");
    open_tabs({a});
    ctl->start_manual_backup_active("");
    AsyncCompletion backup = finish_one();
    ASSERT_TRUE(backup.success) << backup.message;
    stage_delete_at(*ctl->documents[0], {0});
    const auto backups_before = ctl->backup_manager.list_backups(stdfs::path()).size();
    const std::string original = file_text(a);
    {
        auto held = ArchiveWriteLease::try_acquire(dir.path / "." / "a.img");
        ASSERT_TRUE(held.has_value());
        ctl->start_commit_active(true);
        AsyncCompletion c = finish_one();
        EXPECT_FALSE(c.success);
        EXPECT_EQ(c.message, ArchiveWriteLease::kBusyMessage);
        EXPECT_TRUE(ctl->documents[0]->has_pending_changes());

        ctl->start_restore_backup(*backup.backup_record, 0);
        AsyncCompletion r = finish_one();
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.message, ArchiveWriteLease::kBusyMessage);
        EXPECT_TRUE(ctl->documents[0]->has_pending_changes());

        EXPECT_EQ(ctl->backup_manager.list_backups(stdfs::path()).size(), backups_before);
        EXPECT_EQ(file_text(a), original);
    }
    ctl->start_commit_active(false);
    EXPECT_TRUE(finish_one().success);
}

// A task that must wait for another writer of its archive, here another
// task of this program, says so on the status bar and offers Cancel, and a
// Cancel ends the wait with nothing written: a commit, a restore, a new archive.
TEST_F(ArchiveControllerTest, AWaitForAnotherWriterIsShownAndEndsAtCancel) {
    const stdfs::path a = archive("a.img");
    open_tabs({a});
    ctl->start_manual_backup_active("");
    const AsyncCompletion backup = finish_one();
    ASSERT_TRUE(backup.success) << backup.message;
    stage_delete_at(*ctl->documents[0], {0});
    const std::string original = file_text(a);
    const auto backups_before = ctl->backup_manager.list_backups(stdfs::path()).size();
    const stdfs::path fresh = dir / "new.img";
    const struct {
        const char* what;
        stdfs::path written;
        std::function<void()> start;
    } tasks[] = {
        {"a commit", a, [&] { ctl->start_commit_active(true); }},
        {"a restore", a, [&] { ctl->start_restore_backup(*backup.backup_record, 0); }},
        {"a new archive", fresh, [&] { ctl->start_create_archive(fresh); }},
    };
    for (const auto& task : tasks) {
        SCOPED_TRACE(task.what);
        const fs::Result<fs::FileLock> held = lock_archive_for_writing(task.written);
        ASSERT_TRUE(held.is_ok());
        task.start();
        EXPECT_TRUE(test::wait_until([&] { return ctl->progress_snapshot().title == kCommitPhaseWaitTask; }));
        ctl->cancel_current_task();
        const AsyncCompletion c = finish_one();
        EXPECT_FALSE(c.success);
        EXPECT_TRUE(c.canceled);
        EXPECT_EQ(c.message, ArchiveWriteLease::kWaitCanceledMessage);
    }
    EXPECT_EQ(file_text(a), original);
    EXPECT_FALSE(on_disk(fresh));
    EXPECT_TRUE(ctl->documents[0]->has_pending_changes());
    EXPECT_EQ(ctl->backup_manager.list_backups(stdfs::path()).size(), backups_before);
}

// So does a wait for another writer of the backup index: a backup, a
// commit's backup, a restore's backup of the archive it replaces.
TEST_F(ArchiveControllerTest, AWaitForTheBackupIndexIsShownAndEndsAtCancel) {
    const stdfs::path a = archive("a.img");
    open_tabs({a});
    ctl->start_manual_backup_active("");
    const AsyncCompletion backup = finish_one();
    ASSERT_TRUE(backup.success) << backup.message;
    stage_delete_at(*ctl->documents[0], {0});
    const std::string original = file_text(a);
    const auto backups_before = ctl->backup_manager.list_backups(stdfs::path()).size();
    const struct {
        const char* what;
        std::function<void()> start;
        const char* canceled;
    } tasks[] = {
        {"a backup", [&] { ctl->start_manual_backup_active(""); }, BackupManager::kBackupCanceledMessage},
        {"a commit", [&] { ctl->start_commit_active(true); }, BackupManager::kBackupCanceledMessage},
        {"a restore", [&] { ctl->start_restore_backup(*backup.backup_record, 0); },
         BackupManager::kRestoreCanceledMessage},
    };
    for (const auto& task : tasks) {
        SCOPED_TRACE(task.what);
        fs::FileLock held = fs::FileLock::acquire(
            fs::lock_file_path(ctl->backup_manager.index_path()), std::chrono::milliseconds(0));
        ASSERT_TRUE(held.held());
        task.start();
        EXPECT_TRUE(test::wait_until([&] { return ctl->progress_snapshot().title == kIndexWaitTaskText; }));
        ctl->cancel_current_task();
        const AsyncCompletion c = finish_one();
        EXPECT_FALSE(c.success);
        EXPECT_TRUE(c.canceled);
        EXPECT_EQ(c.message, task.canceled);
    }
    EXPECT_EQ(file_text(a), original);
    EXPECT_TRUE(ctl->documents[0]->has_pending_changes());
    EXPECT_EQ(ctl->backup_manager.list_backups(stdfs::path()).size(), backups_before);
}

// ---------------------------------------------------------------------------
// The edit gate

// Every edit of the active document, and closing a tab, goes through the one
// gate: refused while a finished task waits to be installed (as while one
// runs) and without an active document, and then it changes nothing.
TEST_F(ArchiveControllerTest, EditsOfTheActiveDocumentPassTheGate) {
    const stdfs::path loose = dir / "new.col";
    std::ofstream(loose, std::ios::binary) << "payload";
    struct Edit {
        const char* what;
        bool has_message;                  // a staging result; else a changed flag
        std::function<std::string()> run;  // the refusal's message ("refused"), or empty when the edit went ahead
    };
    const auto message = [](const auto& result) { return result.error ? result.error->message : std::string(); };
    const auto flag = [](bool changed) { return changed ? std::string() : std::string("refused"); };
    const Edit edits[] = {
        {"import", true, [&] { return message(ctl->stage_import_active({loose}, DuplicateImportPolicy::Ask)); }},
        {"replace", true, [&] { return message(ctl->stage_replace_active(3, loose)); }},
        {"rename", true, [&] { return message(ctl->stage_rename_active(2, "renamed.txd")); }},
        {"delete", true, [&] { return message(ctl->stage_delete_active({2})); }},
        {"undo", false, [&] { return flag(ctl->undo_active()); }},
        {"redo", false, [&] { return flag(ctl->redo_active()); }},
        {"discard", false, [&] { return flag(ctl->discard_active_changes().value.value_or(false)); }},
    };
    const auto refusal_of = [](const Edit& e, const char* text) {
        return e.has_message ? std::string(text) : std::string("refused");
    };

    EXPECT_TRUE(ctl->can_edit_now());
    for (const Edit& e : edits) EXPECT_EQ(e.run(), refusal_of(e, ArchiveController::kNoActiveDocumentMessage)) << e.what;

    open_tabs({archive("a.img")});
    ArchiveDocument& doc = *ctl->documents[0];
    stage_delete_at(doc, {0});
    stage_delete_at(doc, {1});
    ASSERT_TRUE(doc.undo());  // one step to undo, one to redo
    const std::size_t entry_count = doc.entries.size();
    test::deliver(*ctl, completion_with(AsyncTaskKind::Validate, std::nullopt, 0));
    EXPECT_FALSE(ctl->can_edit_now());
    for (const Edit& e : edits) EXPECT_EQ(e.run(), refusal_of(e, ArchiveController::kEditsWaitMessage)) << e.what;
    EXPECT_FALSE(ctl->close_tab(0));
    EXPECT_EQ(ctl->documents.size(), 1u);
    EXPECT_EQ(ctl->active_tab, 0u);
    EXPECT_EQ(doc.history.entries.size(), 2u);
    EXPECT_EQ(doc.history.cursor, 1u);
    EXPECT_EQ(doc.entries.size(), entry_count);
    EXPECT_EQ(doc.pending_change_count(), 1u);

    ctl->poll_completions();
    EXPECT_TRUE(ctl->can_edit_now());
    for (const Edit& e : edits) EXPECT_EQ(e.run(), "") << e.what;
    EXPECT_FALSE(doc.has_pending_changes());  // the discard, last
}

// ---------------------------------------------------------------------------
// Busy, cancel, progress and destruction

TEST_F(ArchiveControllerTest, RunTaskBodyTurnsEveryThrowIntoAFailure) {
    struct Case {
        std::function<AsyncCompletion()> body;
        std::string detail;
    };
    const Case cases[] = {
        {[]() -> AsyncCompletion { throw std::runtime_error("disk on fire"); }, "disk on fire"},
        {[]() -> AsyncCompletion { throw 42; }, "Unknown exception."},
        {[]() -> AsyncCompletion { throw std::bad_alloc(); }, std::bad_alloc().what()},
    };
    for (const Case& k : cases) {
        AsyncCompletion c = run_task_body(AsyncTaskKind::Commit, 3, k.body);
        EXPECT_EQ(c.kind, AsyncTaskKind::Commit);
        EXPECT_FALSE(c.success);
        EXPECT_EQ(c.tab_index, 3u);
        EXPECT_EQ(c.message, ArchiveController::kTaskFailedMessage);
        EXPECT_EQ(c.detail, k.detail);
    }
}

TEST_F(ArchiveControllerTest, DestroyingWhileBusyCancelsWaitsAndSavesNothing) {
    const stdfs::path slow = dir / "slow.img";
    write_slow_archive(slow);
    ctl->settings.verify_payloads_on_open = true;
    ctl->start_open_archive(slow);
    ASSERT_TRUE(wait_for_title("Verifying payload readability"));
    const auto started = std::chrono::steady_clock::now();
    ctl.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_FALSE(on_disk(settings_path));
}

TEST_F(ArchiveControllerTest, CanceledVerifyingOpenStillOpens) {
    const stdfs::path slow = dir / "slow.img";
    write_slow_archive(slow);
    ctl->settings.verify_payloads_on_open = true;
    ctl->start_open_archive(slow);
    ASSERT_TRUE(wait_for_title("Verifying payload readability"));
    ctl->cancel_current_task();
    AsyncCompletion c = finish_one();
    ASSERT_TRUE(c.success);
    EXPECT_EQ(c.message, "Opened slow.img");
    ASSERT_EQ(ctl->documents.size(), 1u);
    const TaskProgress p = ctl->progress_snapshot();
    EXPECT_FALSE(p.active);
    EXPECT_LT(p.done, 400u);
    EXPECT_EQ(p.total, 400u);

    // A cancel with no task running does not reach the next task.
    ctl->cancel_current_task();
    ctl->settings.verify_payloads_on_open = true;
    ctl->start_open_archive(archive("a.img"));
    ASSERT_TRUE(finish_one().success);
    EXPECT_EQ(ctl->progress_snapshot().done, 3u);
}

// A cancel right after the start or part-way: a validation and an export still
// succeed, and say they were canceled and how far they got.
TEST_F(ArchiveControllerTest, CanceledValidationAndExportSayHowFarTheyGot) {
    const stdfs::path slow = dir / "slow.img";
    write_slow_archive(slow);
    open_tabs({slow});
    for (const bool part_way : {false, true}) {
        SCOPED_TRACE(part_way ? "part-way" : "at once");
        ctl->start_validate_active(true);
        if (part_way) {
            ASSERT_TRUE(wait_for_title("Validating entry payloads"));
        }
        ctl->cancel_current_task();
        const AsyncCompletion c = finish_one();
        ASSERT_TRUE(c.success);
        ASSERT_TRUE(c.validation_report.has_value());
        const core::ValidationReport& report = *c.validation_report;
        EXPECT_TRUE(report.canceled);
        EXPECT_LT(report.payload_entries_checked, 400u);
        if (part_way) {
            EXPECT_GE(report.payload_entries_checked, 1u);
        }
        EXPECT_EQ(c.message,
                  "Validation canceled after " + std::to_string(report.payload_entries_checked) + " of 400 entries");
    }

    // Many small entries, after the directory.
    constexpr std::uint32_t kMany = 2000;
    test::RawImg many;
    for (std::uint32_t i = 0; i < kMany; ++i)
        many.entry("e" + std::to_string(i) + ".dat", 40 + i, test::pattern_bytes(100, static_cast<std::uint8_t>(i)));
    test::write_raw_img(dir / "many.img", many);
    open_tabs({dir / "many.img"});
    const stdfs::path out = dir / "out";
    for (const bool part_way : {false, true}) {
        SCOPED_TRACE(part_way ? "part-way" : "at once");
        stdfs::remove_all(out);
        stdfs::create_directory(out);
        // Part-way is at the report of the first entry: canceled from the
        // worker, the export cannot finish first however quick it is.
        if (part_way) {
            detail::RunnerAccess::of(*ctl).observe_reports([&](const TaskProgress& p) {
                if (p.title == "Exporting entries" && p.done >= 1) ctl->cancel_current_task();
            });
        }
        ctl->start_export_active({}, true, out);
        // Shown from the start, before the worker has planned anything.
        EXPECT_TRUE(ctl->progress_snapshot().active);
        if (!part_way) ctl->cancel_current_task();
        const AsyncCompletion c = finish_one();
        detail::RunnerAccess::of(*ctl).observe_reports({});
        ASSERT_TRUE(c.success);
        ASSERT_TRUE(c.extraction_result.has_value());
        const core::ExtractionResult& result = *c.extraction_result;
        EXPECT_TRUE(result.canceled);
        EXPECT_LT(result.extracted, kMany);
        // What was written, and only that, is counted.
        EXPECT_EQ(static_cast<std::uint64_t>(std::distance(stdfs::directory_iterator(out), stdfs::directory_iterator())),
                  result.extracted);
        EXPECT_EQ(c.message, "Export canceled after " + std::to_string(result.extracted) + " of " +
                                 std::to_string(kMany) + " entry(s)");
    }
}

// ---------------------------------------------------------------------------
// Concurrency (also run under ThreadSanitizer)

class ArchiveControllerConcurrency : public ArchiveControllerTest {};

TEST_F(ArchiveControllerConcurrency, SecondStartWhileBusyYieldsExactlyOneCompletion) {
    const stdfs::path slow = dir / "slow.img";
    write_slow_archive(slow);
    ctl->settings.verify_payloads_on_open = true;
    ctl->start_open_archive(slow);
    ASSERT_TRUE(ctl->is_busy());
    ctl->start_create_archive(dir / "second.img");
    ctl->start_open_archive(archive("a.img"));
    ctl->start_restore_backup(BackupRecord{}, std::nullopt);
    ASSERT_TRUE(wait_for_title("Verifying payload readability"));
    ctl->cancel_current_task();
    auto all = finish();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].kind, AsyncTaskKind::Open);
    EXPECT_EQ(all[0].message, "Opened slow.img");
    EXPECT_FALSE(on_disk(dir / "second.img"));
    EXPECT_EQ(ctl->documents.size(), 1u);
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(ctl->poll_completions().empty());
}

TEST_F(ArchiveControllerConcurrency, StartCancelAndDestroyLoops) {
    const stdfs::path slow = dir / "slow.img";
    write_slow_archive(slow, 50);
    const stdfs::path a = archive("a.img");
    for (int round = 0; round < 20; ++round) {
        ArchiveController local(settings_path);
        local.backup_manager.set_backup_directory(dir / "backups");
        local.settings.verify_payloads_on_open = true;
        std::size_t started = 0;
        std::size_t seen = 0;
        for (int i = 0; i < 6; ++i) {
            if (!local.is_busy()) ++started;
            local.start_open_archive(i % 2 == 0 ? slow : a);
            if (i % 3 == 1) local.cancel_current_task();
            (void)local.progress_snapshot();
            seen += local.poll_completions().size();
            if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200 * i));
        }
        local.cancel_current_task();
        // Half the rounds end by destruction with a task running.
        if (round % 2 == 1) {
            ASSERT_TRUE(test::wait_idle(local, 60s));
            seen += local.poll_completions().size();
            // A start made while idle always runs; one made while busy may have met the end of a task.
            EXPECT_GE(seen, started);
            EXPECT_LE(seen, 6u);
        }
    }
}

TEST_F(ArchiveControllerConcurrency, ThreadThatCannotStartClearsBusyWithAFailure) {
    if (!test::ThreadStartFailure::kAvailable) GTEST_SKIP() << test::ThreadStartFailure::kSkipReason;
    open_tabs({archive("a.img")});
    bool busy_after_failed_start = true;
    {
        test::ThreadStartFailure failing;
        ASSERT_TRUE(failing.ok());
        ctl->start_validate_active(false);
        busy_after_failed_start = ctl->is_busy();
    }

    EXPECT_FALSE(busy_after_failed_start);
    auto taken = ctl->poll_completions();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].kind, AsyncTaskKind::Validate);
    EXPECT_FALSE(taken[0].success);
    EXPECT_EQ(taken[0].tab_index, 0u);
    EXPECT_EQ(taken[0].message, ArchiveController::kStartFailedMessage);
    EXPECT_FALSE(taken[0].detail.empty());

    ctl->start_validate_active(false);
    EXPECT_TRUE(finish_one().success);
}

}  // namespace
}  // namespace zedireve::app
