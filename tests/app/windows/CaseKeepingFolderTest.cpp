// A folder that keeps letter case (on Windows fsutil's setCaseSensitiveInfo
// or a folder WSL made; under Wine every folder of the Linux disk) holds
// café.img and CAFÉ.IMG as two files: two tabs, each with its own backups,
// and no restore from one onto the other. Windows programs cannot make the
// second name where the first exists; a POSIX shell, where there is one (the
// Linux disk under Wine), renames two files of plain names into them.

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/ArchiveController.h"
#include "app/BackupManager.h"
#include "app/DocumentTestFiles.h"
#include "fs/SameFile.h"
#include "platform/Platform.h"
#include "support/BackgroundTasks.h"

namespace zedireve::app {
namespace {

using namespace doctest;

struct Spellings {
    const char* what;
    const char* first;          // UTF-8
    const char* second;         // UTF-8
    const char* first_octal;    // for the shell's printf
    const char* second_octal;
};

constexpr Spellings kSpellings[] = {
    {"e acute", "caf\xC3\xA9.img", "CAF\xC3\x89.IMG", "caf\\303\\251.img", "CAF\\303\\211.IMG"},
    {"a to z", "a.img", "A.img", "a.img", "A.img"},
};

// Renames one.tmp and two.tmp of `folder` to the two names through the
// shell, which Wine starts as the Linux program it is (given the folder's
// Linux path, which Wine's wine_get_unix_file_name tells); false where there
// is none.
bool rename_through_shell(const stdfs::path& folder, const Spellings& names) {
    using UnixName = char*(__cdecl*)(const wchar_t*);
    const auto unix_name = reinterpret_cast<UnixName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
    if (unix_name == nullptr) return false;
    char* folder_text = unix_name(folder.c_str());
    if (folder_text == nullptr) return false;
    const std::string unix_folder = folder_text;
    HeapFree(GetProcessHeap(), 0, folder_text);
    if (unix_folder.find_first_of("'\"") != std::string::npos) return false;
    // Wine does not wait for a Linux program to end: the script says when it has.
    const std::string script = "cd '" + unix_folder + "' && mv one.tmp \"$(printf '" + names.first_octal +
                               "')\" && mv two.tmp \"$(printf '" + names.second_octal +
                               "')\" && echo ok >ended.tmp || echo failed >ended.tmp";
    {
        std::ofstream file(folder / "rename.sh", std::ios::binary);
        file << script << "\n";
    }
    std::wstring command = L"/bin/sh \"" + std::wstring(unix_folder.begin(), unix_folder.end()) + L"/rename.sh\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(L"Z:\\bin\\sh", command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process))
        return false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    const stdfs::path ended = folder / "ended.tmp";
    std::string said;
    const bool done = test::wait_until([&] {
        std::ifstream in(ended);
        return std::getline(in, said) && !said.empty();
    });
    return done && said == "ok";
}

AsyncCompletion finish(ArchiveController& ctl) {
    EXPECT_TRUE(test::wait_idle(ctl, test::kWaitLimit));
    std::vector<AsyncCompletion> done = ctl.poll_completions();
    EXPECT_EQ(done.size(), 1u);
    return done.empty() ? AsyncCompletion{} : std::move(done.front());
}

TEST(CaseKeepingFolder, TwoSpellingsAreTwoTabsWithTheirOwnBackupsAndNoRestoreAcross) {
    for (const Spellings& names : kSpellings) {
        SCOPED_TRACE(names.what);
        test::ScratchDir dir;
        write_archive(dir / "one.tmp", {"first.dff"});
        write_archive(dir / "two.tmp", {"second.dff", "other.txd"});
        if (!rename_through_shell(dir.path, names))
            GTEST_SKIP() << "no POSIX shell to make a second letter case of a name (on Windows a folder needs "
                            "fsutil file setCaseSensitiveInfo, as administrator)";
        const stdfs::path first = dir.path / platform::from_utf8(names.first);
        const stdfs::path second = dir.path / platform::from_utf8(names.second);
        const test::Bytes first_bytes = read_bytes(first);
        const test::Bytes second_bytes = read_bytes(second);
        ASSERT_NE(first_bytes, second_bytes) << "the folder joins the two names";
        EXPECT_EQ(fs::same_file(first, second), fs::Sameness::Different);
        EXPECT_EQ(fs::same_entry(first, second), fs::Sameness::Different);

        const test::ScratchDir elsewhere;
        ArchiveController ctl(elsewhere / "settings.json");
        ctl.backup_manager.set_backup_directory(elsewhere / "backups");
        ctl.start_open_archive(first);
        ASSERT_TRUE(finish(ctl).success);
        ctl.start_open_archive(second);
        ASSERT_TRUE(finish(ctl).success);
        ASSERT_EQ(ctl.documents.size(), 2u);
        EXPECT_EQ(names_of(*ctl.documents[0]), std::vector<std::string>{"first.dff"});
        EXPECT_EQ(names_of(*ctl.documents[1]), (std::vector<std::string>{"second.dff", "other.txd"}));

        const fs::Result<BackupRecord> of_first = ctl.backup_manager.create_backup(first, BackupKind::Manual, "");
        ASSERT_TRUE(of_first.is_ok()) << of_first.error->message << " " << of_first.error->detail;
        const fs::Result<BackupRecord> of_second = ctl.backup_manager.create_backup(second, BackupKind::Manual, "");
        ASSERT_TRUE(of_second.is_ok()) << of_second.error->message << " " << of_second.error->detail;
        const std::vector<BackupRecord> listed_first = ctl.backup_manager.list_backups(first);
        const std::vector<BackupRecord> listed_second = ctl.backup_manager.list_backups(second);
        ASSERT_EQ(listed_first.size(), 1u);
        ASSERT_EQ(listed_second.size(), 1u);
        EXPECT_EQ(listed_first[0].id, of_first.value->id);
        EXPECT_EQ(listed_second[0].id, of_second.value->id);

        // Both ways across: refused, and neither file changes.
        for (const auto& [record, tab] : {std::pair{*of_first.value, std::size_t{1}}, std::pair{*of_second.value, std::size_t{0}}}) {
            ctl.start_restore_backup(record, tab);
            const AsyncCompletion refused = finish(ctl);
            EXPECT_FALSE(refused.success);
            EXPECT_EQ(refused.message, BackupManager::kRecordedPathMismatchMessage);
            EXPECT_EQ(read_bytes(first), first_bytes);
            EXPECT_EQ(read_bytes(second), second_bytes);
        }
    }
}

}  // namespace
}  // namespace zedireve::app
