// File stamps, the disk's answers on names, holds on replaced files and process liveness: one
// set of cases for both systems, with what differs between them written out.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "fs/FileLock.h"
#include "fs/Identity.h"
#include "fs/LockFile.h"
#include "fs/RangeReader.h"
#include "fs/Result.h"
#include "fs/SameFile.h"
#include "fs/windows/WindowsFileId.h"
#include "support/PathSpellings.h"
#include "support/ProcFile.h"
#include "support/Processes.h"
#include "support/TestEnv.h"

namespace zedireve::fs {
namespace {


namespace stdfs = std::filesystem;

void write(const stdfs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

TEST(FileStamp, SizeLastWriteAndIdentity) {
    test::TempDir tmp;
    EXPECT_FALSE(fs::read_file_stamp(tmp.path / "missing.img").has_value());

    const stdfs::path a = tmp.path / "a.img";
    write(a, "12345");
    // 2021-01-01 00:00:00 UTC, whole seconds so that any clock resolution keeps it.
    const std::chrono::sys_seconds when{std::chrono::seconds{1609459200}};
    stdfs::last_write_time(a, std::chrono::file_clock::from_sys(when));
    const std::optional<fs::FileStamp> stamp = fs::read_file_stamp(a);
    ASSERT_TRUE(stamp.has_value());
    EXPECT_EQ(stamp->size_bytes, 5u);
    EXPECT_EQ(stamp->modified_ns, 1609459200LL * 1000000000LL);

    // Another name of the same file (the new link is a change of the file:
    // its change time moves), and another file.
    stdfs::create_hard_link(a, tmp.path / "hard.img");
    write(tmp.path / "b.img", "12345");
    const std::optional<fs::FileStamp> linked = fs::read_file_stamp(a);
    const std::optional<fs::FileStamp> hard = fs::read_file_stamp(tmp.path / "hard.img");
    const std::optional<fs::FileStamp> other = fs::read_file_stamp(tmp.path / "b.img");
    ASSERT_TRUE(linked && hard && other);
    EXPECT_EQ(*hard, *linked);
    EXPECT_EQ(hard->file_id, stamp->file_id);
    EXPECT_EQ(hard->device, other->device);
    EXPECT_NE(hard->file_id, other->file_id);

    // A file renamed over the name is another file.
    stdfs::rename(tmp.path / "b.img", a);
    const std::optional<fs::FileStamp> replaced = fs::read_file_stamp(a);
    ASSERT_TRUE(replaced.has_value());
    EXPECT_EQ(replaced->file_id, other->file_id);
    EXPECT_NE(replaced->file_id, stamp->file_id);
}

// A rewrite that keeps the size and sets the modification time back still
// changes the stamp: the change time cannot be set back.
TEST(FileStamp, ChangeTimeShowsARewriteWithTheOldModificationTime) {
    test::TempDir tmp;
    const stdfs::path a = tmp.path / "a.img";
    write(a, "12345");
    // Whole seconds, which every system sets exactly (Wine drops the fraction).
    const auto written = std::chrono::file_clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{1609459200}});
    stdfs::last_write_time(a, written);
    const std::optional<fs::FileStamp> before = fs::read_file_stamp(a);
    ASSERT_TRUE(before.has_value());

    // The file system's clock may be coarse: rewrite until it has moved on.
    std::optional<fs::FileStamp> after;
    for (int attempt = 0; attempt < 200 && (!after || after->changed_ns == before->changed_ns); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        write(a, "54321");
        stdfs::last_write_time(a, written);
        after = fs::read_file_stamp(a);
        ASSERT_TRUE(after.has_value());
    }
    EXPECT_EQ(after->size_bytes, before->size_bytes);
    EXPECT_EQ(after->modified_ns, before->modified_ns);
    EXPECT_EQ(after->file_id, before->file_id);
    EXPECT_GT(after->changed_ns, before->changed_ns);
    EXPECT_NE(*after, *before);
}

TEST(SameFile, NamesOfOneFileAndOfOthers) {
    test::TempDir tmp;
    const stdfs::path a = tmp.path / "a.img";
    write(a, "12345");
    write(tmp.path / "b.img", "12345");
    stdfs::create_directory(tmp.path / "sub");
    stdfs::create_hard_link(a, tmp.path / "hard.img");
#ifndef _WIN32
    stdfs::create_symlink(a, tmp.path / "link.img");  // mingw's std::filesystem cannot make links
#endif
    const stdfs::path gone = tmp.path / "gone.img";
    constexpr fs::Sameness kSame = fs::Sameness::Same, kDifferent = fs::Sameness::Different, kUnknown = fs::Sameness::Unknown;
    const struct {
        stdfs::path other;
        fs::Sameness file;   // same_file
        fs::Sameness entry;  // same_entry
        const char* what;
    } cases[] = {
        {a, kSame, kSame, "the same text"},
        {tmp.path / "sub" / ".." / "a.img", kSame, kSame, "dot segments"},
        {tmp.path / "hard.img", kSame, kDifferent, "a hard link"},
#ifdef _WIN32
        {tmp.path / "A.IMG", kSame, kSame, "another letter case, which the folder joins"},
#else
        {tmp.path / "link.img", kSame, kSame, "a symbolic link"},
        {tmp.path / "A.IMG", kDifferent, kDifferent, "another letter case: nothing there on a disk that keeps case"},
#endif
        {tmp.path / "b.img", kDifferent, kDifferent, "another file of the same content"},
        {gone, kDifferent, kDifferent, "a missing file"},
        {tmp.path / "sub", kDifferent, kDifferent, "a folder"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fs::same_file(a, c.other), c.file) << c.what;
        EXPECT_EQ(fs::same_file(c.other, a), c.file) << c.what;
        EXPECT_EQ(fs::same_entry(a, c.other), c.entry) << c.what;
        EXPECT_EQ(fs::same_entry(c.other, a), c.entry) << c.what;
    }

    // Names not there yet: one text is one name; a folder may join two that fold alike.
    const struct {
        stdfs::path other;
        fs::Sameness file;
    } missing[] = {
        {tmp.path / "sub" / ".." / "gone.img", kSame},
        {tmp.path / "missing" / ".." / "gone.img", kSame},
        {tmp.path / "GONE.IMG", kUnknown},
        {tmp.path / "gone.im", kDifferent},
    };
    for (const auto& c : missing) EXPECT_EQ(fs::same_file(gone, c.other), c.file) << fs::path_to_utf8(c.other);

    // Facts asked before a file was renamed over the name still name its
    // entry; by its ids it is another file than the hard link now.
    fs::DiskQuestions disk;
    const fs::PathFacts before = disk.facts(a);
    EXPECT_TRUE(before.exists && before.confirmed && before.ids_decide);
    stdfs::rename(tmp.path / "b.img", a);
    const fs::PathFacts after = fs::DiskQuestions().facts(a);
    EXPECT_NE(after.file_id, before.file_id);
    EXPECT_EQ(fs::same_file(before, after), kSame);
    EXPECT_EQ(fs::same_file(a, tmp.path / "hard.img"), kDifferent);
}

// Ids decide by the device and the whole id: two files of a ReFS volume may
// share the low half of their 128-bit ids.
TEST(SameFile, IdsDecideByTheWholeId) {
    fs::PathFacts a;
    a.final_path = stdfs::path("vol") / "a.img";
    a.exists = a.confirmed = a.ids_decide = true;
    a.device = 7;
    a.file_id = 42;
    a.file_id_high = 1;
    fs::SameFileSet set;
    set.insert(a);
    const struct {
        void (*change)(fs::PathFacts&);
        fs::Sameness expected;
        const char* what;
    } cases[] = {
        {[](fs::PathFacts&) {}, fs::Sameness::Same, "another name, the same ids"},
        {[](fs::PathFacts& f) { f.file_id_high = 2; }, fs::Sameness::Different, "another high half"},
        {[](fs::PathFacts& f) { f.file_id = 43; }, fs::Sameness::Different, "another low half"},
        {[](fs::PathFacts& f) { f.device = 8; }, fs::Sameness::Different, "another volume"},
    };
    for (const auto& c : cases) {
        fs::PathFacts other = a;
        other.final_path = stdfs::path("vol") / "other.img";
        c.change(other);
        EXPECT_EQ(fs::same_file(a, other), c.expected) << c.what;
        EXPECT_EQ(fs::same_file(other, a), c.expected) << c.what;
        EXPECT_EQ(set.holds_same(other), c.expected == fs::Sameness::Same) << c.what;
    }
}

#ifdef _WIN32
// FILE_ID_INFO of the file that `path` opens; nothing, with the error, where the call fails.
std::optional<FILE_ID_INFO> file_id_info(const stdfs::path& path, DWORD& error) {
    const HANDLE handle =
        CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return std::nullopt;
    }
    FILE_ID_INFO info{};
    const bool ok = GetFileInformationByHandleEx(handle, FileIdInfo, &info, sizeof info) != 0;
    error = ok ? 0 : GetLastError();
    CloseHandle(handle);
    return ok ? std::optional<FILE_ID_INFO>(info) : std::nullopt;
}

// Where the volume gives FILE_ID_INFO, stamps and facts carry its 64-bit
// serial number and its whole 128-bit id, alike through every spelling.
TEST(FileStamp, IdsAreTheVolumes128BitIds) {
    FILE_ID_INFO golden{};
    golden.VolumeSerialNumber = 0x1122334455667788;
    for (BYTE i = 0; i < 16; ++i) golden.FileId.Identifier[i] = static_cast<BYTE>(i + 1);
    EXPECT_EQ(fs::file_id_from(golden), (fs::WindowsFileId{0x1122334455667788, 0x0807060504030201,
                                                               0x100f0e0d0c0b0a09}));

    test::TempDir tmp;
    const stdfs::path a = tmp.path / "long archive name.img";
    write(a, "12345");
    write(tmp.path / "b.img", "12345");
    DWORD error = 0;
    const std::optional<FILE_ID_INFO> info = file_id_info(a, error);
    if (!info) GTEST_SKIP() << "GetFileInformationByHandleEx(FileIdInfo) fails here (error " << error
                            << "): ids are the 64-bit file index";
    const fs::WindowsFileId expected = fs::file_id_from(*info);
    const auto stamp_id = [](const stdfs::path& path) {
        const std::optional<fs::FileStamp> stamp = fs::read_file_stamp(path);
        return stamp ? fs::WindowsFileId{stamp->device, stamp->file_id, stamp->file_id_high} : fs::WindowsFileId{};
    };
    const auto facts_id = [](const stdfs::path& path) {
        const fs::PathFacts facts = fs::DiskQuestions().facts(path);
        return fs::WindowsFileId{facts.device, facts.file_id, facts.file_id_high};
    };
    EXPECT_EQ(stamp_id(a), expected);
    EXPECT_EQ(facts_id(a), expected);
    EXPECT_NE(stamp_id(tmp.path / "b.img"), expected);
    EXPECT_NE(facts_id(tmp.path / "b.img"), expected);
    const zedireve::test::PathSpellings other(a);
    for (const zedireve::test::PathSpelling& s : other.spellings()) {
        EXPECT_EQ(stamp_id(s.path), expected) << s.what;
        EXPECT_EQ(facts_id(s.path), expected) << s.what;
    }
}
#endif

// Every spelling of a directory entry is that entry, and is still not a hard
// link of its file, which is another entry.
TEST(SameEntry, EverySpellingOfAnEntryIsThatEntryAndNoHardLink) {
    test::TempDir tmp;
    stdfs::create_directories(tmp.path / "long folder name");
    const stdfs::path a = tmp.path / "long folder name" / "long archive name.img";
    write(a, "12345");
    stdfs::create_hard_link(a, tmp.path / "hard.img");
    const zedireve::test::PathSpellings other(a);
    for (const zedireve::test::PathSpelling& s : other.spellings()) {
        EXPECT_EQ(fs::same_entry(a, s.path), fs::Sameness::Same) << s.what;
        EXPECT_EQ(fs::same_entry(s.path, a), fs::Sameness::Same) << s.what;
        EXPECT_EQ(fs::same_file(a, s.path), fs::Sameness::Same) << s.what;
        EXPECT_EQ(fs::same_entry(s.path, tmp.path / "hard.img"), fs::Sameness::Different) << s.what;
    }
    // A name not there yet is spelled through its folder.
    const stdfs::path gone = tmp.path / "long folder name" / "gone.img";
    const zedireve::test::PathSpellings of_folder(a.parent_path());
    for (const zedireve::test::PathSpelling& s : of_folder.spellings()) {
        EXPECT_EQ(fs::same_file(gone, s.path / "gone.img"), fs::Sameness::Same) << s.what;
        EXPECT_EQ(fs::same_file(gone, s.path / "gone.im"), fs::Sameness::Different) << s.what;
    }
    if (!other.not_staged().empty()) GTEST_SKIP() << "not staged here: " << other.not_staged().front();
}

#ifdef _WIN32
// A drive letter mapped to the folder (subst) names the same entries.
TEST(SameEntry, ADriveMappedToTheFolderNamesItsEntries) {
    test::TempDir tmp;
    const stdfs::path a = tmp.path / "a.img";
    write(a, "12345");
    wchar_t drive[] = L"?:";
    const DWORD used = GetLogicalDrives();
    for (wchar_t letter = L'Q'; letter <= L'Y' && drive[0] == L'?'; ++letter)
        if ((used & (1u << (letter - L'A'))) == 0) drive[0] = letter;
    if (drive[0] == L'?') GTEST_SKIP() << "no free drive letter";
    ASSERT_TRUE(DefineDosDeviceW(0, drive, tmp.path.c_str()));
    const stdfs::path mapped = stdfs::path(std::wstring(drive) + L"\\a.img");
    const bool opens = GetFileAttributesW(mapped.c_str()) != INVALID_FILE_ATTRIBUTES;
    const bool same = opens && fs::same_entry(a, mapped) == fs::Sameness::Same && fs::same_entry(mapped, a) == fs::Sameness::Same;
    DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, drive, tmp.path.c_str());
    if (!opens) GTEST_SKIP() << "files do not open through a drive defined with DefineDosDeviceW here (Wine)";
    EXPECT_TRUE(same);
}
#endif
// Letters beyond A-Z: the disk says whether two spellings are one file (here
// Windows' folder joins them, a Linux disk keeps them apart); two names not
// there yet that fold alike are a doubt everywhere.
TEST(SameFile, LettersBeyondAToZ) {
    test::TempDir tmp;
    const stdfs::path lower = tmp.path / test::utf8_path("\xC3\xA9t\xC3\xA9.img");  // été.img
    const stdfs::path upper = tmp.path / test::utf8_path("\xC3\x89T\xC3\x89.IMG");  // ÉTÉ.IMG
    write(lower, "12345");
    const stdfs::path gone = tmp.path / test::utf8_path("\xC3\xB1" ".img");           // ñ.img, not there
    const stdfs::path gone_upper = tmp.path / test::utf8_path("\xC3\x91" ".IMG");
#ifdef _WIN32
    const fs::Sameness one = fs::Sameness::Same;
#else
    const fs::Sameness one = fs::Sameness::Different;  // nothing at the other spelling on a disk that keeps case
#endif
    EXPECT_EQ(fs::same_file(lower, upper), one);
    EXPECT_EQ(fs::same_entry(lower, upper), one);
    EXPECT_EQ(fs::same_file(gone, gone_upper), fs::Sameness::Unknown);
}

// The answer for two paths' facts: a doubt only where some disk could join
// the names (they fold alike, or one is a short alias), a mount of another
// folder could show one file under two devices, or one FUSE node shows twice.
TEST(SameFile, ADoubtOnlyWhereSomeDiskCouldJoinTheNames) {
    // FUSE's node numbers last no longer than the kernel's use of a node:
    // one number on one device at once is one node, else they tell nothing.
    const auto fuse = [](const char* path, std::uint64_t device, bool confirmed, std::uint64_t node) {
        fs::PathFacts f;
        f.final_path = test::utf8_path(path);
        f.exists = true;
        f.confirmed = confirmed;
        f.device = device;
        f.file_id = node;
        return f;
    };
    const auto ids = [](const char* path, std::uint64_t device, std::uint64_t id) {
        fs::PathFacts f;
        f.final_path = test::utf8_path(path);
        f.exists = f.confirmed = f.ids_decide = true;
        f.device = device;
        f.file_id = id;
        return f;
    };
    const auto missing = [](const char* path) {
        fs::PathFacts f;
        f.final_path = test::utf8_path(path);
        return f;
    };
    // Through FUSE with its key: the path from the top of the disk's file system.
    const auto keyed = [&fuse](const char* path, std::uint64_t node, const char* within) {
        fs::PathFacts f = fuse(path, 9, true, node);
        f.key_device = 9;
        f.within = test::utf8_path(within);
        return f;
    };
    // The same where no listing vouches for a name of the key.
    const auto unlisted_key = [&keyed](const char* path, std::uint64_t node, const char* within) {
        fs::PathFacts f = keyed(path, node, within);
        f.confirmed = false;
        return f;
    };
    // Nothing there yet, with the key its name would have.
    const auto missing_key = [&missing](const char* path, const char* within) {
        fs::PathFacts f = missing(path);
        f.key_device = 9;
        f.within = test::utf8_path(within);
        return f;
    };
    constexpr fs::Sameness kSame = fs::Sameness::Same, kDifferent = fs::Sameness::Different, kUnknown = fs::Sameness::Unknown;
    const struct {
        const char* what;
        fs::PathFacts a;
        fs::PathFacts b;
        fs::Sameness answer;
    } cases[] = {
        {"one id", ids("/d/a.img", 1, 5), ids("/d/hard.img", 1, 5), kSame},
        {"two ids", ids("/d/a.img", 1, 5), ids("/d/A.IMG", 1, 6), kDifferent},
        {"one path", fuse("/m/a.img", 9, false, 7), fuse("/m/a.img", 9, false, 7), kSame},
        {"both listed", fuse("/m/a.img", 9, true, 7), fuse("/m/A.img", 9, true, 8), kUnknown},
        {"both listed, apart", fuse("/m/a.img", 9, true, 7), fuse("/m/b.img", 9, true, 8), kDifferent},
        {"both listed, a short alias", fuse("/m/LONGNA~1.IMG", 9, true, 7), fuse("/m/longname.img", 9, true, 8),
         kDifferent},
        {"a bind mount, one node", fuse("/m/s/a.img", 9, true, 7), fuse("/b/a.img", 9, true, 7), kUnknown},
        {"hard links, one node", fuse("/m/a.img", 9, true, 7), fuse("/m/link.img", 9, true, 7), kUnknown},
        {"unlisted, one node", fuse("/m/x/a.img", 9, false, 7), fuse("/m/x/b.img", 9, false, 7), kUnknown},
        {"no node numbers", fuse("/m/a.img", 9, true, 0), fuse("/m/b.img", 9, true, 0), kDifferent},
        {"unlisted, apart", fuse("/m/x/a.img", 9, false, 7), fuse("/m/x/b.img", 9, false, 8), kDifferent},
        {"unlisted, other folders", fuse("/m/x/a.img", 9, false, 7), fuse("/m/y/a.img", 9, false, 8), kDifferent},
        {"unlisted, alike", fuse("/m/x/a.img", 9, false, 7), fuse("/m/X/A.IMG", 9, true, 8), kUnknown},
        {"unlisted, dotless i", fuse("/m/kap\xC4\xB1.img", 9, false, 7), fuse("/m/KAPI.img", 9, true, 8), kUnknown},
        {"unlisted, a short alias", fuse("/m/LONGNA~1.IMG", 9, false, 7), fuse("/m/longname.img", 9, true, 8),
         kUnknown},
        {"unlisted folder alias", fuse("/m/PROGRA~1/a.img", 9, false, 7), fuse("/m/b/a.img", 9, true, 8), kUnknown},
        {"two mounts, alike", ids("/d/self.img", 1, 5), fuse("/m/SELF.IMG", 9, true, 5), kUnknown},
        {"two mounts, apart", ids("/d/self.img", 1, 5), fuse("/m/other.img", 9, true, 5), kDifferent},
        {"two FUSE mounts, alike", fuse("/m/gta3.img", 9, true, 7), fuse("/n/GTA3.img", 10, true, 8), kUnknown},
        {"two FUSE mounts, one number", fuse("/m/a.img", 9, true, 7), fuse("/n/b.img", 10, true, 7), kDifferent},
        {"not there, alike", missing("/d/n.img"), missing("/d/N.IMG"), kUnknown},
        {"not there, apart", missing("/d/n.img"), missing("/d/m.img"), kDifferent},
        {"one not there", ids("/d/a.img", 1, 5), missing("/d/A.IMG"), kDifferent},
        {"one key", keyed("/m/E/a.img", 7, "/E/a.img"), keyed("/b/A.IMG", 8, "/E/a.img"), kSame},
        {"keys alike, both listed", keyed("/m/E/self.img", 7, "/E/self.img"), keyed("/b/self.img", 8, "/e/self.img"),
         kUnknown},
        {"keys alike in the file's name", keyed("/m/a.img", 7, "/a.img"), keyed("/m/A.img", 8, "/A.img"), kUnknown},
        {"keys alike, a root unlisted", keyed("/m/E/self.img", 7, "/E/self.img"), unlisted_key("/b/self.img", 8,
         "/e/self.img"), kUnknown},
        {"keys alike, a name unlisted", keyed("/m/a.img", 7, "/a.img"), unlisted_key("/m/A.img", 8, "/A.img"),
         kUnknown},
        {"keys apart", keyed("/m/E/a.img", 7, "/E/a.img"), keyed("/b/b.img", 8, "/E/b.img"), kDifferent},
        {"keys alike, another folder", keyed("/m/E/a.img", 7, "/E/a.img"), keyed("/b/a.img", 8, "/F/a.img"),
         kDifferent},
        {"one key, one not there", keyed("/m/a.img", 7, "/a.img"), missing_key("/b/a.img", "/a.img"), kDifferent},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fs::same_file(c.a, c.b), c.answer) << c.what;
        EXPECT_EQ(fs::same_file(c.b, c.a), c.answer) << c.what;
        // A set of either holds the other exactly where the answer is Same.
        for (const auto& [held, asked] : {std::pair{&c.a, &c.b}, std::pair{&c.b, &c.a}}) {
            fs::SameFileSet set;
            set.insert(*held);
            EXPECT_EQ(set.holds_same(*asked), c.answer == kSame) << c.what;
        }
    }
    EXPECT_TRUE(fs::may_be_same(kUnknown) && fs::may_be_same(kSame) && !fs::may_be_same(kDifferent));
    EXPECT_TRUE(fs::surely_same(kSame) && !fs::surely_same(kUnknown) && !fs::surely_same(kDifferent));
}

// The lock file of every spelling a disk may join is one; it sits in the
// file's folder, named by the folded name: a readable start and a digest.
TEST(LockFilePath, OneForEverySpellingOfAName) {
    test::TempDir tmp;
    stdfs::create_directory(tmp.path / "sub");
    const stdfs::path lock = fs::lock_file_path(tmp.path / "sub" / test::utf8_path("Stra\xC3\x9F" "e.IMG"));
    EXPECT_TRUE(fs::is_lock_file_name(lock.filename())) << lock;
    EXPECT_EQ(fs::path_to_utf8(lock.filename()).rfind("strasse.img~", 0), 0u) << lock;
    EXPECT_EQ(fs::same_file(lock.parent_path(), tmp.path / "sub"), fs::Sameness::Same);
    for (const char* spelling : {"STRASSE.img", "stra\xC3\x9F" "e.img", "STRA\xE1\xBA\x9E" "E.IMG"})
        EXPECT_EQ(fs::lock_file_path(tmp.path / "sub" / ".." / "sub" / test::utf8_path(spelling)), lock) << spelling;
    EXPECT_NE(fs::lock_file_path(tmp.path / "sub" / "strasse.im"), lock);
    EXPECT_NE(fs::lock_file_path(tmp.path / "strasse.img"), lock);
}

// Any name the disk takes can be locked: the lock's name stays short however
// long the name is, or its fold.
TEST(LockFilePath, NamesOfAnyLengthCanBeLocked) {
    test::TempDir tmp;
    std::string hangul, longer_fold;
    for (int i = 0; i < 28; ++i) hangul += "\xEA\xB0\x80";         // 가, three jamo once folded
    for (int i = 0; i < 125; ++i) longer_fold += "\xC8\xBA";       // Ⱥ, whose fold takes a byte more
    const std::string names[] = {std::string(251, 'a') + ".img", hangul + ".img", longer_fold + ".img",
                                 "-rf .img", "\xF0\x9F\x92\xBE.img"};
    std::set<stdfs::path> locks;
    for (const std::string& name : names) {
        const stdfs::path archive = tmp.path / test::utf8_path(name);
        write(archive, "x");
        const stdfs::path lock = fs::lock_file_path(archive);
        EXPECT_TRUE(fs::is_lock_file_name(lock.filename())) << lock;
        EXPECT_LE(lock.filename().native().size(), 80u) << lock;
        EXPECT_EQ(lock.filename().native().front() == '-', false) << lock;
        fs::FileLock held = fs::FileLock::acquire(lock, std::chrono::milliseconds(0));
        EXPECT_TRUE(held.held()) << name << ": " << held.error_number();
        locks.insert(lock);
    }
    EXPECT_EQ(locks.size(), std::size(names));
}

#ifndef _WIN32
// A name of a short alias's form that its folder lists is a name of its
// own, not another name of its file (here a hard link): it keeps its
// spelling, its facts and its lock, in the folder and in a folder's name.
TEST(LockFilePath, AListedNameOfAnAliasesFormIsItsOwn) {
    test::TempDir tmp;
    write(tmp.path / "other.img", "x");
    stdfs::create_hard_link(tmp.path / "other.img", tmp.path / "ABC~1.IMG");
    stdfs::create_directory(tmp.path / "LONGFO~1");
    stdfs::create_directory_symlink(tmp.path / "LONGFO~1", tmp.path / "long folder");
    write(tmp.path / "LONGFO~1" / "a.img", "x");
    const fs::PathFacts facts = fs::DiskQuestions().facts(tmp.path / "ABC~1.IMG");
    EXPECT_EQ(facts.final_path, tmp.path / "ABC~1.IMG");
    EXPECT_TRUE(facts.confirmed && facts.ids_decide);
    EXPECT_EQ(fs::final_path(tmp.path / "LONGFO~1" / "a.img"), tmp.path / "LONGFO~1" / "a.img");
    const stdfs::path lock = fs::lock_file_path(tmp.path / "ABC~1.IMG");
    EXPECT_EQ(fs::path_to_utf8(lock.filename()).rfind("abc_1.img~", 0), 0u) << lock;
    EXPECT_NE(lock, fs::lock_file_path(tmp.path / "other.img"));
    EXPECT_NE(fs::lock_file_path(tmp.path / "ABC~2.IMG"), lock);
    EXPECT_EQ(fs::same_entry(tmp.path / "ABC~1.IMG", tmp.path / "other.img"), fs::Sameness::Different);
}
#endif

TEST(LockFilePath, ItsFormIsNoOtherName) {
    const std::string digest(32, 'a');
    const struct {
        std::string name;
        bool lock;
    } cases[] = {
        {"gta3.img~" + digest + ".zedireve-lock", true},
        {"~" + digest + ".zedireve-lock", true},
        {std::string(32, 'x') + "~" + digest + ".zedireve-lock", true},
        {std::string(33, 'x') + "~" + digest + ".zedireve-lock", false},
        {"gta3.img.lock", false},
        {"gta3.img~" + digest.substr(1) + ".zedireve-lock", false},
        {"gta3.img~" + std::string(32, 'A') + ".zedireve-lock", false},
        {"GTA3.img~" + digest + ".zedireve-lock", false},
        {"-x~" + digest + ".zedireve-lock", false},
        {"gta3.img~" + digest + ".zedireve-lock.txt", false},
    };
    for (const auto& c : cases) EXPECT_EQ(fs::is_lock_file_name(test::utf8_path(c.name)), c.lock) << c.name;
}

TEST(ShortAlias, Form) {
    const struct {
        const char* name;
        bool alias;
    } cases[] = {
        {"LONGNA~1.IMG", true}, {"longna~1.img", true}, {"AB~12", true},     {"LO1A2B~1.TXT", true},
        {"~1.IMG", false},      {"LONGNAM~.IMG", false}, {"LONGNAME~1.IMG", false}, {"LONG~1.IMGX", false},
        {"A~1.B.C", false},     {"LONGNA~1.", false},    {"gta3.img", false},       {"A B~1.IMG", false},
    };
    for (const auto& c : cases) EXPECT_EQ(fs::has_short_alias_form(test::utf8_path(c.name)), c.alias) << c.name;
}

#ifndef _WIN32
// Where the disk keeps ids and case, the path is its canonical form and no
// folder is listed: another case of a name is another name, found or not.
TEST(FinalPath, KeepsNamesAFolderListsOrLacks) {
    test::TempDir tmp;
    stdfs::create_directory(tmp.path / "Sub");
    write(tmp.path / "Sub" / "a.img", "a");
    stdfs::create_symlink(tmp.path / "Sub", tmp.path / "linked");
    for (const stdfs::path& path : {tmp.path / "Sub" / "a.img", tmp.path / "Sub" / "A.IMG", tmp.path / "sub" / "a.img",
                                 tmp.path / "Sub" / "." / "x" / ".." / "a.img"}) {
        SCOPED_TRACE(path.string());
        EXPECT_EQ(fs::final_path(path), stdfs::absolute(path).lexically_normal());
    }
    EXPECT_EQ(fs::final_path(tmp.path / "linked" / "a.img"), tmp.path / "Sub" / "a.img");
}
#endif

TEST(ProcessRunning, EndedChildIsGoneWhileThisProcessAndNonIdsCountAsRunning) {
    EXPECT_TRUE(fs::process_running(zedireve::test::own_process_id()));
    EXPECT_TRUE(fs::process_running(0));
    EXPECT_TRUE(fs::process_running(-5));
    const long ended = zedireve::test::ended_process_id();
    ASSERT_GT(ended, 0);
    EXPECT_FALSE(fs::process_running(ended));
}

// A hold keeps a replaced file open until it lets go, moved or not; only
// regular files are held, and nothing on Windows.
TEST(FileHold, KeepsAReplacedFileUntilLetGo) {
    test::TempDir tmp;
    const stdfs::path a = tmp.path / "a.img";
    write(a, "old bytes");
    EXPECT_FALSE(fs::FileHold::of(tmp.path / "missing.img").held());
    EXPECT_FALSE(fs::FileHold::of(tmp.path).held());
    fs::FileHold hold = fs::FileHold::of(a);
#ifdef _WIN32
    EXPECT_FALSE(hold.held());
#else
    ASSERT_TRUE(hold.held());
    write(tmp.path / "b.img", "new");
    stdfs::rename(tmp.path / "b.img", a);
    EXPECT_EQ(test::replaced_files_open(a), 1);
    fs::FileHold moved = std::move(hold);
    EXPECT_FALSE(hold.held());
    ASSERT_TRUE(moved.held());
    EXPECT_EQ(test::replaced_files_open(a), 1);
    moved.release();
    EXPECT_FALSE(moved.held());
    EXPECT_EQ(test::replaced_files_open(a), 0);
#endif
}

}  // namespace
}  // namespace zedireve::fs
