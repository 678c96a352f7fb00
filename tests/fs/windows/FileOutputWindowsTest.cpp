// The Windows form of FileOutput: wide names, moves that replace or refuse,
// a target that another program holds open, the DACL of a new file and of a
// private copy, and the attributes a replacement keeps.

#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <sddl.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "fs/FileOutput.h"
#include "support/FileText.h"
#include "support/RawImgWriter.h"

namespace zedireve::fs {
namespace {
namespace stdfs = std::filesystem;

using test::read_all;
using test::names_in;

TEST(FileOutputWindows, CommitReplaceRefuseDiscardAndHeldTarget) {
    test::ScratchDir dir;
    const stdfs::path target = dir.path / L"\u0430\u0440\u0445\u0438\u0432 \u00E9.img";
    struct Case {
        const char* what;
        bool existing;  // "old" stands at the target
        bool held;      // another handle keeps the target open without sharing deletion
        bool replace;
        bool commit;    // false: the writer is dropped before committing
        bool ok;
        int error;
        std::string target_text;
    };
    const Case cases[] = {
        {"fresh name, no replacing", false, false, false, true, true, 0, "new"},
        {"fresh name, replacing", false, false, true, true, true, 0, "new"},
        {"existing file kept", true, false, false, true, false, EEXIST, "old"},
        {"existing file replaced", true, false, true, true, true, 0, "new"},
        {"held target kept", true, true, true, true, false, EACCES, "old"},
        {"dropped unfinished", true, false, true, false, false, 0, "old"},
    };
    for (const Case& c : cases) {
        stdfs::remove(target);
        if (c.existing) std::ofstream(target, std::ios::binary) << "old";
        HANDLE held = INVALID_HANDLE_VALUE;
        if (c.held) {
            held = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(held, INVALID_HANDLE_VALUE) << c.what;
        }
        {
            fs::FileOutput out;
            ASSERT_TRUE(out.create(target, ".r\xC3\xA9" "build.tmp", fs::Creation::NewFile)) << c.what;
            const std::wstring temp = out.temp_path().native();
            EXPECT_EQ(temp.rfind(target.native() + L".", 0), 0u) << c.what;
            EXPECT_EQ(temp.substr(temp.size() - 12), L".r\u00E9build.tmp") << c.what;
            ASSERT_TRUE(out.write("new", 3)) << c.what;
            ASSERT_TRUE(out.sync()) << c.what;
            EXPECT_EQ(read_all(out.descriptor_path()), "new") << c.what;
            if (c.commit) {
                EXPECT_EQ(out.commit(c.replace), c.ok) << c.what;
                if (!c.ok) {
                    EXPECT_EQ(out.error_number(), c.error) << c.what;
                }
            }
        }
        if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
        EXPECT_EQ(read_all(target), c.target_text) << c.what;
        EXPECT_EQ(names_in(dir.path), std::set<std::string>{test::utf8_name(target.filename())}) << c.what;
    }
}

// A failed Windows call reads "Win32 error N: " and the system's sentence,
// without its trailing line break.
TEST(FileOutputWindows, Win32ErrorTextNamesTheCodeAndTheSystemSentence) {
    for (const DWORD code : {DWORD{ERROR_ACCESS_DENIED}, DWORD{ERROR_SHARING_VIOLATION}}) {
        const std::string text = fs::system_error_text(std::error_code(static_cast<int>(code), std::system_category()));
        const std::string prefix = "Win32 error " + std::to_string(code) + ": ";
        ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
        EXPECT_GT(text.size(), prefix.size()) << text;
        EXPECT_NE(text.back(), '\n') << text;
        EXPECT_NE(text.back(), '\r') << text;
    }
}

// keep_held: after its data is closed the file still refuses another's
// removal, as the writer's own handle does; a hard link leaves it held until
// discard(), while a disk without hard links moves it (the hold let go for
// the move) and its held mark refuses removal in turn.
TEST(FileOutputWindows, AKeptHoldRefusesRemovalUntilDiscard) {
    for (const bool links : {true, false}) {
        SCOPED_TRACE(links ? "hard links" : "no hard links");
        test::ScratchDir dir;
        std::optional<fs::FileOutputFault> no_links;
        if (!links) no_links.emplace(fs::FileOutputStep::Link, EPERM);
        const stdfs::path copy = dir.path / L"x.img";
        fs::FileOutput out;
        ASSERT_TRUE(out.create(copy, ".copytmp", fs::Creation::PrivateCopy));
        ASSERT_TRUE(out.keep_held());
        const stdfs::path temp = out.temp_path();
        ASSERT_TRUE(out.write("copy", 4));
        ASSERT_TRUE(out.close());
        EXPECT_FALSE(DeleteFileW(temp.c_str()));
        ASSERT_TRUE(out.link_as(copy, ".linkmark")) << out.error_text();
        EXPECT_EQ(read_all(copy), "copy");
        ASSERT_EQ(names_in(dir.path).size(), 2u);
        for (const std::string& name : names_in(dir.path)) {
            if (name != test::utf8_name(copy.filename())) {
                EXPECT_FALSE(DeleteFileW((dir.path / std::u8string(name.begin(), name.end())).c_str()));
            }
        }
        out.discard();
        EXPECT_EQ(names_in(dir.path), std::set<std::string>{test::utf8_name(copy.filename())});
        EXPECT_EQ(read_all(copy), "copy");
    }
}

// The DACL of `file` in SDDL form, or empty when it cannot be read.
std::wstring dacl_text(const stdfs::path& file) {
    DWORD size = 0;
    GetFileSecurityW(file.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &size);
    std::vector<BYTE> descriptor(size > 0 ? size : 1);
    LPWSTR text = nullptr;
    if (size == 0 || !GetFileSecurityW(file.c_str(), DACL_SECURITY_INFORMATION, descriptor.data(), size, &size) ||
        !ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor.data(), SDDL_REVISION_1,
                                                              DACL_SECURITY_INFORMATION, &text, nullptr))
        return {};
    std::wstring dacl = text;
    LocalFree(text);
    return dacl;
}

// A private copy is its maker's alone from its creation: no entry for
// everyone or the users of the machine, whatever the folder passes on (Wine
// reads a DACL back from the Unix mode, which shows the same). A new file
// gets the folder's entries from its creation, as any program's.
TEST(FileOutputWindows, APrivateCopyIsItsMakersAloneAndANewFileGetsTheFoldersEntries) {
    test::ScratchDir dir;
    const std::wstring folder = dacl_text(dir.path);
    if (folder.find(L";;;WD)") == std::wstring::npos && folder.find(L";;;BU)") == std::wstring::npos)
        GTEST_SKIP() << "the scratch folder passes nothing on to everyone or to users";
    const auto open_to_others = [](const std::wstring& dacl) {
        return dacl.find(L";;;WD)") != std::wstring::npos || dacl.find(L";;;BU)") != std::wstring::npos;
    };
    for (const fs::Creation how : {fs::Creation::PrivateCopy, fs::Creation::NewFile}) {
        const bool copy = how == fs::Creation::PrivateCopy;
        SCOPED_TRACE(copy ? "private copy" : "new file");
        const stdfs::path target = dir.path / (copy ? L"copy.img" : L"new.img");
        fs::FileOutput out;
        ASSERT_TRUE(out.create(target, ".tmp", how));
        EXPECT_EQ(open_to_others(dacl_text(out.temp_path())), !copy) << dacl_text(out.temp_path());
        ASSERT_TRUE(out.write("new", 3));
        ASSERT_TRUE(out.commit(false)) << out.error_text();
        EXPECT_EQ(out.rights_note(), "");
        EXPECT_EQ(open_to_others(dacl_text(target)), !copy) << dacl_text(target);
    }
}

// A copy that takes a hidden target's place takes its attributes with its
// rights, before the commit: what could not be kept is in the note that
// callers read then.
TEST(FileOutputWindows, AReplacementTakesTheTargetsAttributesWithItsRights) {
    test::ScratchDir dir;
    const stdfs::path target = dir.path / L"gta3.img";
    std::ofstream(target) << "old";
    ASSERT_TRUE(SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_HIDDEN));
    fs::FileOutput out;
    ASSERT_TRUE(out.create(target, ".tmp", fs::Creation::PrivateCopy));
    out.keep_permissions_of(target);
    EXPECT_EQ(out.rights_note(), "");
    const DWORD given = GetFileAttributesW(out.temp_path().c_str());
    ASSERT_NE(given, INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(given & FILE_ATTRIBUTE_HIDDEN, 0u);
    ASSERT_TRUE(out.write("new", 3));
    ASSERT_TRUE(out.commit(true)) << out.error_text();
    EXPECT_EQ(out.rights_note(), "");
    EXPECT_EQ(read_all(target), "new");
    EXPECT_NE(GetFileAttributesW(target.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
}

}  // namespace
}  // namespace zedireve::fs
