// File stamps, name keys and process liveness: one set of cases for both
// systems, with what differs between them written out.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "platform/Platform.h"
#include "platform/TestEnv.h"
#include "support/Processes.h"

namespace zedireve::platform {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

TEST(FileStamp, SizeLastWriteAndIdentity) {
    test::TempDir tmp;
    EXPECT_FALSE(read_file_stamp(tmp.path / "missing.img").has_value());

    const fs::path a = tmp.path / "a.img";
    write(a, "12345");
    // 2021-01-01 00:00:00 UTC, whole seconds so that any clock resolution keeps it.
    const std::chrono::sys_seconds when{std::chrono::seconds{1609459200}};
    fs::last_write_time(a, std::chrono::file_clock::from_sys(when));
    const std::optional<FileStamp> stamp = read_file_stamp(a);
    ASSERT_TRUE(stamp.has_value());
    EXPECT_EQ(stamp->size_bytes, 5u);
    EXPECT_EQ(stamp->modified_ns, 1609459200LL * 1000000000LL);

    // Another name of the same file, and another file.
    fs::create_hard_link(a, tmp.path / "hard.img");
    write(tmp.path / "b.img", "12345");
    const std::optional<FileStamp> hard = read_file_stamp(tmp.path / "hard.img");
    const std::optional<FileStamp> other = read_file_stamp(tmp.path / "b.img");
    ASSERT_TRUE(hard && other);
    EXPECT_EQ(*hard, *stamp);
    EXPECT_EQ(hard->device, other->device);
    EXPECT_NE(hard->file_id, other->file_id);

    // A file renamed over the name is another file.
    fs::rename(tmp.path / "b.img", a);
    const std::optional<FileStamp> replaced = read_file_stamp(a);
    ASSERT_TRUE(replaced.has_value());
    EXPECT_EQ(replaced->file_id, other->file_id);
    EXPECT_NE(replaced->file_id, stamp->file_id);
}

TEST(PathKey, SpellingsOfOneName) {
    const struct {
        const char* a;
        const char* b;
        bool same_on_windows;  // always different on Linux unless byte-equal
    } cases[] = {
        {"/g/gta3.img", "/g/gta3.img", true},
        {"/g/gta3.img", "/G/GTA3.IMG", true},
        {"/g/\xC3\xA9t\xC3\xA9.img", "/g/\xC3\x89T\xC3\x89.IMG", true},  // beyond ASCII too
        {"/g/gta3.img", "/g/gta3.im", false},
    };
    for (const auto& c : cases) {
        const std::string a = path_key(from_utf8(c.a));
        const std::string b = path_key(from_utf8(c.b));
#ifdef _WIN32
        EXPECT_EQ(a == b, c.same_on_windows) << c.a << " | " << c.b;
#else
        EXPECT_EQ(a, c.a);  // the bytes themselves
        EXPECT_EQ(a == b, std::string(c.a) == c.b) << c.a << " | " << c.b;
#endif
    }
}

TEST(ProcessRunning, EndedChildIsGoneWhileThisProcessAndNonIdsCountAsRunning) {
    EXPECT_TRUE(process_running(zedireve::test::own_process_id()));
    EXPECT_TRUE(process_running(0));
    EXPECT_TRUE(process_running(-5));
    const long ended = zedireve::test::ended_process_id();
    ASSERT_GT(ended, 0);
    EXPECT_FALSE(process_running(ended));
}

}  // namespace
}  // namespace zedireve::platform
