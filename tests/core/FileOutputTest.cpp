/*
 * Tests FileOutput, which writes into a temporary file in the target's folder and then commits it
 * under the target's name. It checks how system error numbers become text, every way a write can
 * end (commit with or without replacing, refusal by an existing file or link, or the writer
 * dropped before commit), and that a failed create keeps its error number. After each case only
 * the expected names remain.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "core/FileOutput.h"
#include "support/RawImgWriter.h"

namespace zedireve::core {
namespace {
namespace fs = std::filesystem;

// Reads the whole file as raw bytes; a file that cannot be opened reads as an empty string.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A set, so directory order does not matter; used to show that no temporary file is left behind.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

TEST(FileOutput, SystemErrorTexts) {
    // A known error number gets its system text after the number; an unknown one gets the number
    // alone.
    EXPECT_EQ(system_error_text(28), "System error 28: No space left on device");
    EXPECT_EQ(system_error_text(27), "System error 27: File too large");
    EXPECT_EQ(system_error_text(99999), "System error 99999");
}

// Every way the file can end: committed with and without replacing, refused by
// an existing target, dropped unfinished. Only the committed name remains.
TEST(FileOutput, CommitReplaceRefuseAndDiscard) {
    test::ScratchDir dir;
    const fs::path victim = dir / "victim.txt";
    std::ofstream(victim) << "victim";
    struct Case {
        const char* what;
        const char* existing;  // "" none, "file" or "link" (to victim) at the target
        bool replace;
        bool commit;           // false: the writer is dropped before committing
        bool ok;
        std::string target_text;  // what the target reads afterwards
    };
    const Case cases[] = {
        {"fresh name, no replacing", "", false, true, true, "new"},
        {"fresh name, replacing", "", true, true, true, "new"},
        {"existing file kept", "file", false, true, false, "old"},
        {"existing file replaced", "file", true, true, true, "new"},
        {"link kept without replacing", "link", false, true, false, "victim"},
        {"link replaced, not followed", "link", true, true, true, "new"},
        {"dropped unfinished", "file", true, false, false, "old"},
    };
    for (const Case& c : cases) {
        const fs::path target = dir / "target.bin";
        // Each case starts with no target, so nothing carries over from the previous case.
        fs::remove(target);
        if (std::string(c.existing) == "file") std::ofstream(target) << "old";
        // With replacing, the link itself must be replaced and not written through; the victim
        // check below proves this.
        if (std::string(c.existing) == "link") fs::create_symlink(victim, target);
        {
            FileOutput out;
            ASSERT_TRUE(out.create(target, ".tmp")) << c.what;
            EXPECT_EQ(out.temp_path().parent_path(), target.parent_path());
            ASSERT_TRUE(out.write("new", 3)) << c.what;
            ASSERT_TRUE(out.sync()) << c.what;
            EXPECT_EQ(read_all(out.descriptor_path()), "new") << c.what;
            if (c.commit) {
                EXPECT_EQ(out.commit(c.replace), c.ok) << c.what;
                if (!c.ok) {
                    // Refusal by an existing target, whether a file or a link, reports EEXIST.
                    EXPECT_EQ(out.error_number(), EEXIST) << c.what;
                }
            }
        }
        // A writer dropped before commit leaves the target as it was.
        EXPECT_EQ(read_all(target), c.target_text) << c.what;
        EXPECT_EQ(read_all(victim), "victim") << c.what;
        EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"target.bin", "victim.txt"})) << c.what;
    }
}

TEST(FileOutput, CreateFailureKeepsTheCause) {
    test::ScratchDir dir;
    FileOutput out;
    EXPECT_FALSE(out.create(dir / "missing" / "x.bin", ".tmp"));
    EXPECT_EQ(out.error_number(), ENOENT);
    EXPECT_EQ(out.error_text(), "System error 2: No such file or directory");
}

}  // namespace
}  // namespace zedireve::core
