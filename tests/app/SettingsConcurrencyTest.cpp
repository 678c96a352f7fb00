// Saves of one settings file by several windows at once: two programs, two
// threads of one program, and a save while another program holds the file's
// lock. A window saves as ArchiveController does: its changes over what the
// file holds (save_changes), kept for its next save when one fails.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "app/AppSettings.h"
#include "app/DocumentTestFiles.h"
#include "fs/FileLock.h"
#include "fs/LockFile.h"
#include "fs/SameFile.h"
#include "fs/SystemErrorText.h"
#include "support/FileText.h"
#include "support/Latch.h"
#include "support/RawImgWriter.h"
#ifndef _WIN32
#include "support/ChildProgram.h"
#include "support/OtherUsers.h"
#endif

namespace zedireve::app {
namespace {

namespace stdfs = std::filesystem;

// Saves of each window in the cases with two: enough that two programs
// without the lock lost a value or an archive in each of 21 rounds, few
// enough for a second or two.
constexpr int kSaves = 50;
// Tries of a window's last save, which must be done for the file to be judged.
constexpr int kLastSaveTries = 20;

// The field window `who` (0 or 1) sets, to the number of its save: within
// the field's range for up to 200 saves.
float& window_field(AppSettings& s, int who) { return who == 0 ? s.sidebar_width : s.inspector_width; }
float field_value(int who, int number) { return static_cast<float>((who == 0 ? 200 : 240) + number); }

stdfs::path window_archive(int who, int number) {
    return "/r/w" + std::to_string(who) + "-" + std::to_string(number) + ".img";
}

// The saves at which a window records an archive: its last and every eighth
// before it, so that two windows' records (7 each of 50 saves) all stay
// among the fifteen kept.
bool records_archive(int number, int count) { return (count - number) % 8 == 0; }

std::set<std::string> archives_recorded(int count) {
    std::set<std::string> all;
    for (int who = 0; who < 2; ++who)
        for (int number = 1; number <= count; ++number)
            if (records_archive(number, count)) all.insert(window_archive(who, number).string());
    return all;
}

// Window `who` saving `count` times, as ArchiveController does: a failed
// save's changes wait for the next one; the last is tried until it is done
// (up to kLastSaveTries). Whether the last was done.
bool save_as_window(const stdfs::path& path, int who, int count) {
    AppSettings saved = AppSettingsStore::load_or_default(path);
    AppSettings live = saved;
    std::vector<stdfs::path> added;
    for (int number = 1; number <= count; ++number) {
        window_field(live, who) = field_value(who, number);
        if (records_archive(number, count)) {
            live.add_recent_file(window_archive(who, number));
            added.push_back(window_archive(who, number));
        }
        for (int tries = number == count ? kLastSaveTries : 1; tries > 0; --tries) {
            const fs::Result<AppSettings> written = AppSettingsStore::save_changes(saved, live, added, path);
            if (!written.is_ok()) continue;
            live.recent_files = written.value->recent_files;
            saved = live;
            added.clear();
            if (number == count) return true;
            break;
        }
    }
    return false;
}

// The file after two windows saved `count` times each: both last values,
// every archive either recorded, and nothing else beside it.
void expect_both_windows_kept(const stdfs::path& path, int count) {
    const AppSettings on_disk = AppSettingsStore::load_or_default(path);
    EXPECT_EQ(on_disk.sidebar_width, field_value(0, count));
    EXPECT_EQ(on_disk.inspector_width, field_value(1, count));
    std::set<std::string> recent;
    for (const stdfs::path& p : on_disk.recent_files) recent.insert(p.string());
    EXPECT_EQ(recent, archives_recorded(count));
    EXPECT_EQ(test::names_in(path.parent_path()), std::set<std::string>{"settings.json"});
}

TEST(SettingsConcurrency, TwoThreadsSavingAtOnceKeepBothWindowsValues) {
    test::ScratchDir dir;
    const stdfs::path path = dir / "settings.json";
    bool done[2] = {false, false};
    test::Latch start(2);
    std::thread windows[2];
    for (int who = 0; who < 2; ++who)
        windows[who] = std::thread([&, who] {
            start.arrive_and_wait();
            done[who] = save_as_window(path, who, kSaves);
        });
    for (std::thread& window : windows) window.join();
    ASSERT_TRUE(done[0] && done[1]) << "a last save was refused " << kLastSaveTries << " times";
    expect_both_windows_kept(path, kSaves);
}

#ifndef _WIN32
// A window of its own program: args are the settings file, the window (0 or
// 1) and the number of saves. It says it is ready on descriptor 3, starts
// when descriptor 4 ends, and ends with 0 when its last save was done.
const test::Helper kSaveAsWindow("save-settings-as-window", [](const test::HelperArgs& args) {
    const char ready = 'r';
    if (::write(3, &ready, 1) != 1) return 2;
    char go = 0;
    [[maybe_unused]] const ssize_t n = ::read(4, &go, 1);
    return save_as_window(args.at(0), std::stoi(args.at(1)), std::stoi(args.at(2))) ? 0 : 1;
});

// Takes the settings file's lock for args[0] and ends holding it: 0 when it was taken.
const test::Helper kTakeSettingsLockAndEnd("take-settings-lock-and-end", [](const test::HelperArgs& args) {
    fs::FileLock lock = fs::FileLock::acquire(fs::lock_file_path(args.at(0)), std::chrono::milliseconds(0));
    ::_exit(lock.held() ? 0 : 1);
    return 1;
});

// Saves one change to args[0] and writes the failure's message and detail,
// one a line, to descriptor 3; nothing when it was saved.
const test::Helper kSaveOnce("save-settings-once", [](const test::HelperArgs& args) {
    AppSettings mine;
    mine.language = "de";
    const fs::Result<AppSettings> saved = AppSettingsStore::save_changes({}, mine, {}, args.at(0));
    if (saved.is_ok()) return 0;
    const std::string text = saved.error->message + "\n" + saved.error->detail;
    [[maybe_unused]] const ssize_t n = ::write(3, text.data(), text.size());
    return 0;
});

// Another window's save at work: takes the lock of the settings file
// args[0], says 'y' or 'n' on descriptor 3, and on a 'g' from descriptor 4
// writes the file (language "de") under it; then lets go. 0 when it wrote.
const test::Helper kSaveWhenTold("save-settings-when-told", [](const test::HelperArgs& args) {
    fs::FileLock held = fs::FileLock::acquire(fs::lock_file_path(args.at(0)), std::chrono::milliseconds(0));
    const char got = held.held() ? 'y' : 'n';
    char go = 0;
    if (::write(3, &got, 1) != 1 || !held.held() || ::read(4, &go, 1) != 1 || go != 'g') return 1;
    AppSettings mine;
    mine.language = "de";
    return AppSettingsStore::save(mine, args.at(0)).is_ok() ? 0 : 1;
});

// save-settings-once run as `user` on `path`: what it wrote (a failure's
// message and detail, one a line; empty when it saved), or nothing when it
// could not be run.
std::optional<std::string> save_once_as(const test::UserIds& user, const stdfs::path& path, std::string& why) {
    int said[2];
    if (::pipe2(said, O_CLOEXEC) != 0) return std::nullopt;
    test::ChildOptions options;
    options.user = user;
    options.descriptors = {said[1]};
    const std::optional<int> code = test::run_child_program("save-settings-once", {path.string()}, why, options);
    ::close(said[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(said[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(said[0]);
    if (code.value_or(-1) != 0) return std::nullopt;
    return text;
}
#endif

// Two programs started together, each saving its own field and recording
// its own archives: every round keeps both last values and every archive.
TEST(SettingsConcurrency, TwoProgramsSavingAtOnceKeepBothWindowsValues) {
#ifdef _WIN32
    GTEST_SKIP() << "the other programs are started by fork and exec";
#else
    constexpr int kRounds = 2;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        test::ScratchDir dir;
        const stdfs::path path = dir / "settings.json";
        int ready[2], go[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
        std::optional<test::ChildProgram> windows[2];
        for (int who = 0; who < 2; ++who) {
            test::ChildOptions options;
            options.descriptors = {ready[1], go[0]};
            windows[who].emplace("save-settings-as-window",
                                 test::HelperArgs{path.string(), std::to_string(who), std::to_string(kSaves)},
                                 std::move(options));
        }
        ::close(ready[1]);
        ::close(go[0]);
        const bool started = windows[0]->started() && windows[1]->started();
        if (!started) ::close(go[1]);  // a started one would wait for the go
        ASSERT_TRUE(started) << windows[0]->why() << windows[1]->why();
        char said[2] = {};
        const bool both_ready = ::read(ready[0], &said[0], 1) == 1 && ::read(ready[0], &said[1], 1) == 1;
        ::close(ready[0]);
        ::close(go[1]);  // both start
        ASSERT_TRUE(both_ready);
        for (int who = 0; who < 2; ++who) EXPECT_EQ(windows[who]->wait(), 0) << "window " << who;
        expect_both_windows_kept(path, kSaves);
    }
#endif
}

// While another program holds the lock of the file the settings path leads
// to (through a link, where links can be made), a save waits its bound and
// is refused, naming the lock; the file stays as it was. A load meanwhile
// leaves the lock file, and the next save once it is free goes through.
TEST(SettingsConcurrency, ASaveWaitsForTheLockAndLeavesTheFileWhenRefused) {
    test::ScratchDir dir;
    stdfs::path path = dir / "settings.json";
    stdfs::path real = path;
#ifndef _WIN32
    stdfs::create_directories(dir / "config");
    stdfs::create_directories(dir / "dotfiles");
    real = dir / "dotfiles" / "zedireve.json";
    path = dir / "config" / "settings.json";
    std::ofstream(real, std::ios::binary) << "{}";
    stdfs::create_symlink("../dotfiles/zedireve.json", path);
#endif
    AppSettings before;
    before.language = "fr";
    ASSERT_TRUE(AppSettingsStore::save(before, path).is_ok());
    const std::string old_text = test::read_all(real);
    const stdfs::path lock_file = fs::lock_file_path(real);
    EXPECT_EQ(lock_file.parent_path(), fs::final_path(real).parent_path());
    AppSettings mine;
    mine.language = "de";
    {
#ifdef _WIN32
        // Another holder, as another program would be: the save waits for any.
        const fs::FileLock holder = fs::FileLock::acquire(lock_file, std::chrono::milliseconds(0));
#else
        const doctest::LockOfAnotherProgram holder(lock_file);
#endif
        ASSERT_TRUE(holder.held());
        const auto start = std::chrono::steady_clock::now();
        const fs::Result<AppSettings> refused = AppSettingsStore::save_changes({}, mine, {}, path);
        EXPECT_GE(std::chrono::steady_clock::now() - start, kSettingsLockWait);
        ASSERT_FALSE(refused.is_ok());
        EXPECT_EQ(refused.error->message, kSettingsLockedMessage);
        EXPECT_EQ(refused.error->detail, fs::lock_file_text(lock_file));
        EXPECT_EQ(test::read_all(real), old_text);
        EXPECT_EQ(AppSettingsStore::load_or_default(path).language, "fr");
        EXPECT_TRUE(stdfs::exists(lock_file));
    }
    ASSERT_TRUE(AppSettingsStore::save_changes({}, mine, {}, path).is_ok());
    EXPECT_EQ(AppSettingsStore::load_or_default(path).language, "de");
    EXPECT_EQ(test::names_in(real.parent_path()), std::set<std::string>{test::utf8_name(real.filename())});
    EXPECT_EQ(test::names_in(path.parent_path()), std::set<std::string>{test::utf8_name(path.filename())});
}

// A lock that cannot be had for another reason (a folder or a file of bytes
// at its name) refuses the save, naming the lock file and why; the settings
// file stays as it was and the thing at the lock's name too.
TEST(SettingsConcurrency, ALockThatCannotBeTakenRefusesTheSave) {
    test::ScratchDir dir;
    const stdfs::path path = dir / "settings.json";
    AppSettings before;
    before.language = "fr";
    ASSERT_TRUE(AppSettingsStore::save(before, path).is_ok());
    const std::string old_text = test::read_all(path);
    const stdfs::path lock_file = fs::lock_file_path(path);
    AppSettings mine;
    mine.language = "de";
    for (const bool folder : {true, false}) {
        SCOPED_TRACE(folder ? "a folder at the lock's name" : "a file of bytes at the lock's name");
        if (folder)
            stdfs::create_directory(lock_file);
        else
            std::ofstream(lock_file, std::ios::binary) << "mine";
        const fs::Result<AppSettings> refused = AppSettingsStore::save_changes({}, mine, {}, path);
        ASSERT_FALSE(refused.is_ok());
        EXPECT_EQ(refused.error->message, kSettingsLockFailedMessage);
        EXPECT_EQ(refused.error->detail.rfind(fs::lock_file_text(lock_file) + ": ", 0), 0u) << refused.error->detail;
        EXPECT_EQ(test::read_all(path), old_text);
        AppSettingsStore::load_or_default(path);  // not a lock: stays
        EXPECT_TRUE(folder ? stdfs::is_directory(lock_file) : test::read_all(lock_file) == "mine");
        stdfs::remove(lock_file);
    }
}

#ifndef _WIN32
// A user who may not write the settings folder: the lock cannot be made
// there, and nothing is written.
TEST(SettingsConcurrency, AFolderThatTakesNoNewFileRefusesTheSave) {
    const std::string why = test::cannot_act_as_users();
    if (!why.empty()) GTEST_SKIP() << why;
    test::ScratchDir dir;
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
    const stdfs::path path = dir / "settings.json";
    AppSettings before;
    before.language = "fr";
    ASSERT_TRUE(AppSettingsStore::save(before, path).is_ok());
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    const std::string old_text = test::read_all(path);
    std::string why_not;
    const std::optional<std::string> text = save_once_as({65534, 65534, {}}, path, why_not);
    ASSERT_TRUE(text.has_value()) << why_not;
    const stdfs::path lock_file = fs::lock_file_path(path);
    EXPECT_EQ(*text, std::string(kSettingsLockFailedMessage) + "\n" + fs::lock_file_text(lock_file) + ": " +
                         fs::system_error_text(EACCES));
    EXPECT_EQ(test::read_all(path), old_text);
    EXPECT_EQ(test::names_in(dir.path), std::set<std::string>{"settings.json"});
}

// In a folder two users share, one user's 0600 settings file: the other
// user's save cannot read it, so it is refused with the system's reason and
// writes nothing over it (the first user's recent archives stay).
TEST(SettingsConcurrency, ASaveThatCannotReadTheFileLeavesItAsItIs) {
    const std::string why = test::cannot_act_as_users();
    if (!why.empty()) GTEST_SKIP() << why;
    test::ScratchDir dir;
    ASSERT_EQ(::chmod(dir.path.c_str(), 0777), 0);
    const stdfs::path path = dir / "settings.json";
    AppSettings first;
    first.add_recent_file("/games/gta3.img");
    ASSERT_TRUE(AppSettingsStore::save(first, path).is_ok());
    ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    const std::string old_text = test::read_all(path);
    std::string why_not;
    const std::optional<std::string> text = save_once_as({4243, 4243, {}}, path, why_not);
    ASSERT_TRUE(text.has_value()) << why_not;
    EXPECT_EQ(*text, std::string(kSettingsUnreadableMessage) + "\n" + path.string() + ": " +
                         fs::system_error_text(EACCES));
    EXPECT_EQ(test::read_all(path), old_text);
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 4242u);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(test::names_in(dir.path), std::set<std::string>{"settings.json"});
}

// A load that finds no file while another program's save holds the lock
// waits for that save and reads what it wrote. The file appears only once
// the load has begun to wait (told through its notice).
TEST(SettingsConcurrency, ALoadThatFindsNoFileWaitsForTheSaveAtWork) {
    test::ScratchDir dir;
    const stdfs::path path = dir / "settings.json";
    int ready[2], go[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    test::ChildOptions options;
    options.descriptors = {ready[1], go[0]};
    test::ChildProgram saver("save-settings-when-told", {path.string()}, std::move(options));
    ::close(ready[1]);
    ::close(go[0]);
    char held = 0;
    const bool said = saver.started() && ::read(ready[0], &held, 1) == 1;
    ::close(ready[0]);
    if (!said || held != 'y') ::close(go[1]);
    ASSERT_TRUE(said && held == 'y') << saver.why();
    ASSERT_FALSE(stdfs::exists(path));

    int told = 0;
    const AppSettings loaded = AppSettingsStore::load_or_default(path, [&](fs::WaitingFor whom) {
        ++told;
        EXPECT_EQ(whom, fs::WaitingFor::AnotherProgram);
        [[maybe_unused]] const ssize_t n = ::write(go[1], "g", 1);
    });
    ::close(go[1]);  // the saver ends without writing when it was never told
    EXPECT_EQ(told, 1);
    EXPECT_EQ(loaded.language, "de");
    EXPECT_EQ(saver.wait(), 0);
    EXPECT_EQ(test::names_in(dir.path), std::set<std::string>{"settings.json"});
}
#endif

// A program killed while it held the lock leaves the lock file (Linux); the
// next load removes it, and no temporary's clean-up takes it for one.
TEST(SettingsConcurrency, LoadRemovesTheLockFileOfAKilledSave) {
#ifdef _WIN32
    GTEST_SKIP() << "needs fork; on Windows the lock file goes with the dead holder's handle";
#else
    test::ScratchDir dir;
    const stdfs::path path = dir / "settings.json";
    AppSettings before;
    before.language = "fr";
    ASSERT_TRUE(AppSettingsStore::save(before, path).is_ok());
    std::string why;
    const std::optional<int> code = test::run_child_program("take-settings-lock-and-end", {path.string()}, why);
    ASSERT_TRUE(code.has_value()) << why;
    ASSERT_EQ(*code, 0);
    const stdfs::path lock_file = fs::lock_file_path(path);
    ASSERT_TRUE(stdfs::exists(lock_file));
    EXPECT_EQ(AppSettingsStore::load_or_default(path).language, "fr");
    EXPECT_EQ(test::names_in(dir.path), std::set<std::string>{"settings.json"});
#endif
}

}  // namespace
}  // namespace zedireve::app
