/*
 * Tests file replacement and verified copies on Windows, using a folder and file name outside
 * ASCII and outside the ANSI code page. unique_temp_path only builds a name next to the target,
 * which callers write themselves and pass to atomic_replace_file as the source. copy_file_verified
 * makes the folder chain before copying. Each failure is checked for its message, a detail that
 * names the path and the Win32 error, and a target left as it was.
 */
#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>

#include "fs/FileOutput.h"
#include "fs/FileReplace.h"
#include "fs/Result.h"
#include "support/TestEnv.h"

namespace zedireve::fs {
namespace {


namespace stdfs = std::filesystem;

using test::listing;

// Byte i is i * 31 + seed cut to 8 bits; since 31 is odd, the pattern repeats only every 256
// bytes, so a shifted or dropped block shows in a comparison.
std::string pattern(std::size_t size, unsigned seed) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 31 + seed);
    return content;
}

// A folder and file name outside ASCII and outside the ANSI code page.
const wchar_t* const kFolder = L"Mod\u00E8les \u00F1 \u6A21\u578B";
const wchar_t* const kFile = L"\u0430\u0440\u0445\u0438\u0432.img";

// The name must be the target's full path, a dot, this process's id, a dot, a run of digits and
// then the suffix, which is given as UTF-8 and must come back as the same wide characters.
TEST(WinFileReplace, TempNameIsTargetPidClockSuffix) {
    test::TempDir tmp;
    const stdfs::path target = tmp.path / kFolder / kFile;
    const stdfs::path a = fs::unique_temp_path(target, test::utf8_path(".r\xC3\xA9" "build.tmp"));
    const stdfs::path b = fs::unique_temp_path(target, test::utf8_path(".r\xC3\xA9" "build.tmp"));
    const std::wstring prefix = target.native() + L"." + std::to_wstring(GetCurrentProcessId()) + L".";
    for (const stdfs::path& p : {a, b}) {
        const std::wstring s = p.native();
        ASSERT_EQ(s.rfind(prefix, 0), 0u) << p;
        const std::wstring tail = s.substr(prefix.size());
        // At least one digit must follow the process id; the rest of the tail is then exactly the
        // suffix.
        const std::size_t digits = tail.find_first_not_of(L"0123456789");
        EXPECT_GT(digits, 0u);
        EXPECT_EQ(tail.substr(digits), L".r\u00E9build.tmp");
    }
    // Two calls in a row must still give different names.
    EXPECT_NE(a, b);
    // Only a name is built: neither the file nor the kFolder chain is created.
    EXPECT_TRUE(stdfs::is_empty(tmp.path));
}

// The whole route with a non-ASCII path: a new target, a replaced one, copies
// into a new folder chain and onto an existing file; no temporary file stays.
TEST(WinFileReplace, NonAsciiPathCreatedReplacedAndCopiedWhole) {
    test::TempDir tmp;
    const stdfs::path folder = tmp.path / kFolder;
    stdfs::create_directories(folder);
    const stdfs::path target = folder / kFile;

    const stdfs::path first = fs::unique_temp_path(target, ".newtmp");
    test::write_file(first, "first");
    ASSERT_TRUE(fs::atomic_replace_file(first, target).is_ok());
    EXPECT_EQ(test::read_file(target), "first");

    // 3 << 20 is 3 MiB, far larger than any single small write, so the whole content must survive
    // the move.
    const std::string big = pattern(3 << 20, 7);
    const stdfs::path second = fs::unique_temp_path(target, ".rebuild.tmp");
    test::write_file(second, big);
    ASSERT_TRUE(fs::atomic_replace_file(second, target).is_ok());
    EXPECT_EQ(test::read_file(target), big);
    // The replaced temporary is gone, so only the target remains in the folder.
    EXPECT_EQ(listing(folder), std::vector<stdfs::path>{kFile});

    // Neither folder exists yet; the copy must make both and leave only the file in the innermost.
    const stdfs::path copy = tmp.path / L"\u00E9" / L"\u00FC" / kFile;
    ASSERT_TRUE(fs::copy_file_verified(target, copy).is_ok());
    EXPECT_EQ(test::read_file(copy), big);
    EXPECT_EQ(listing(copy.parent_path()), std::vector<stdfs::path>{kFile});

    const stdfs::path existing = folder / L"\u65E7.img";
    test::write_file(existing, "old");
    ASSERT_TRUE(fs::copy_file_verified(target, existing).is_ok());
    EXPECT_EQ(test::read_file(existing), big);
    EXPECT_EQ(listing(folder), (std::vector<stdfs::path>{kFile, L"\u65E7.img"}));
}

TEST(WinFileReplace, FailuresLeaveTheTargetAndReportWin32Errors) {
    test::TempDir tmp;
    const stdfs::path target = tmp.path / kFile;
    test::write_file(target, "old");

    // A source that does not exist is reported with its own path, in UTF-8, as the detail.
    auto missing = fs::atomic_replace_file(tmp.path / L"n\u00F6pe.tmp", target);
    ASSERT_FALSE(missing.is_ok());
    EXPECT_EQ(missing.error->message, "Temporary file does not exist for atomic replacement.");
    EXPECT_EQ(missing.error->detail, fs::path_to_utf8(tmp.path / L"n\u00F6pe.tmp"));

    const stdfs::path temp = tmp.path / "real.tmp";
    test::write_file(temp, "new");

    // A new target in a folder that does not exist: the move fails.
    auto no_folder = fs::atomic_replace_file(temp, tmp.path / "missing" / "x.img");
    ASSERT_FALSE(no_folder.is_ok());
    EXPECT_EQ(no_folder.error->message, "Failed to move rebuilt file to destination.");
    // The detail starts with the target's path and the Win32 code of the failed move.
    EXPECT_EQ(no_folder.error->detail.rfind(fs::path_to_utf8(tmp.path / "missing" / "x.img") + ": Win32 error 3: ", 0), 0u)
        << no_folder.error->detail;

    // An existing target that is a folder stays a folder. (Windows refuses the
    // replacement itself; Wine 8 moves the folder aside and puts the file in its place.)
    const stdfs::path dir_target = tmp.path / "folder";
    stdfs::create_directories(dir_target);
    test::write_file(dir_target / "inside", "keep");
    auto onto_dir = fs::atomic_replace_file(temp, dir_target);
    ASSERT_FALSE(onto_dir.is_ok());
    EXPECT_EQ(onto_dir.error->message, "Failed to atomically replace target file.");
    EXPECT_EQ(onto_dir.error->detail, "Not a regular file: " + fs::path_to_utf8(dir_target));
    EXPECT_EQ(test::read_file(dir_target / "inside"), "keep");
    // The folder and the old target are untouched, and the temporary file is still there for the
    // next case.
    EXPECT_EQ(listing(tmp.path), (std::vector<stdfs::path>{"folder", "real.tmp", kFile}));

    // A target that another program holds open without sharing deletion.
    const HANDLE held = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // The handle shares reading only, not deletion, so the replacement must be refused while it is
    // open.
    auto busy = fs::atomic_replace_file(temp, target);
    CloseHandle(held);
    ASSERT_FALSE(busy.is_ok());
    EXPECT_EQ(busy.error->message, "Failed to atomically replace target file.");
    EXPECT_EQ(busy.error->detail.rfind(fs::path_to_utf8(target) + ": Win32 error ", 0), 0u) << busy.error->detail;
    EXPECT_EQ(test::read_file(target), "old");
    EXPECT_TRUE(stdfs::exists(temp)) << "the temporary file stays for the caller";

    // Copies: a missing source, a folder that cannot be made.
    auto no_source = fs::copy_file_verified(tmp.path / "absent.img", tmp.path / "out" / "x.img");
    ASSERT_FALSE(no_source.is_ok());
    EXPECT_EQ(no_source.error->message, "Failed to copy file.");
    // A failed copy's detail starts with the Win32 error and names no path.
    EXPECT_EQ(no_source.error->detail.rfind("Win32 error 2: ", 0), 0u) << no_source.error->detail;
    // is_empty needs "out" to exist: the folder was made before the copy failed, and nothing was
    // left in it.
    EXPECT_TRUE(stdfs::is_empty(tmp.path / "out"));
    // The new file's folder would be the existing file itself, so making the folder fails before
    // any copy and the target keeps its text.
    auto blocked = fs::copy_file_verified(target, target / "x.img");
    ASSERT_FALSE(blocked.is_ok());
    EXPECT_EQ(blocked.error->message, "Failed to create target directory.");
    EXPECT_EQ(test::read_file(target), "old");
}

}  // namespace
}  // namespace zedireve::fs
