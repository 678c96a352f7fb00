// What a FileOutput keeps of the file it replaces or copies where the writer
// or the disk cannot keep all, and what rights_note() then says: a writer
// outside the file's group, and a disk without ACLs (bindfs -o xattr-none).
// Who may read is asked as that user (support/OtherUsers.h).

#include <gtest/gtest.h>

#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/FileOutput.h"
#include "support/BindfsMount.h"
#include "support/OtherUsers.h"
#include "support/RawImgWriter.h"

namespace zedireve::core {
namespace {

namespace fs = std::filesystem;

struct stat stat_of(const fs::path& file) {
    struct stat info{};
    ::stat(file.c_str(), &info);
    return info;
}

// A new file for `target` that takes the rights of `source`, committed over
// it: 0 when every step went, else the step that failed; `note` is what
// rights_note() said.
int write_keeping(const fs::path& target, const fs::path& source, bool privacy, std::string& note) {
    FileOutput out;
    if (!out.create(target, ".tmp") || !out.write("new", 3)) return 1;
    if (privacy) {
        out.keep_privacy_of(source);
    } else {
        out.keep_permissions_of(source);
    }
    note = out.rights_note();
    return out.commit(true) ? 0 : 2;
}

// Replaces args[0], keeping its rights: 0 when the note says the group was
// not kept, else the step that failed or 3 for another note.
const test::Helper kWriteKeepingTheGroup("write-keeping-the-group", [](const test::HelperArgs& args) {
    std::string note;
    if (const int step = write_keeping(args.at(0), args.at(0), false, note); step != 0) return step;
    return note == std::string(kGroupNotKeptNote) + " (System error 1: Operation not permitted)" ? 0 : 3;
});

// root:games 660, replaced by a writer in users only: the file cannot be
// given games, so it gives users nothing, and the note says so.
TEST(KeptRights, AGroupTheWriterIsNotInGetsNothingAndIsNoted) {
    std::string why = test::cannot_act_as_users();
    if (!why.empty()) GTEST_SKIP() << why;
    const std::optional<gid_t> games = test::group_named("games");
    const std::optional<gid_t> users = test::group_named("users");
    if (!games || !users) GTEST_SKIP() << "no games or no users group in the group database";
    test::ScratchDir dir;
    ASSERT_EQ(::chmod(dir.path.c_str(), 0777), 0);
    const fs::path file = dir / "settings.json";
    std::ofstream(file) << "old";
    ASSERT_EQ(::chown(file.c_str(), 0, *games), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0664), 0);

    const test::UserIds writer{65534, *users, {}};
    const int code = test::run_as_user(writer, "write-keeping-the-group", {file.string()});
    ASSERT_EQ(code, 0) << "1: not written, 2: not committed, 3: another note";
    EXPECT_EQ(stat_of(file).st_gid, *users);
    EXPECT_EQ(stat_of(file).st_mode & 07777, 0604u);
    EXPECT_FALSE(test::user_may({4242, *users, {}}, file));
}

// An archive whose ACL names a user and gives its own group nothing (the
// mask, its mode's group digit, reads r), written again on a disk that
// keeps no ACLs: its group gets what the ACL gave the group itself, not the
// mask, whether replaced or copied, and the note says the list was lost.
TEST(KeptRights, ADiskWithoutAccessListsGetsTheStricterMode) {
    std::string why = test::cannot_act_as_users();
    if (!why.empty()) GTEST_SKIP() << why;
    const std::optional<gid_t> games = test::group_named("games");
    if (!games) GTEST_SKIP() << "no games group in the group database";
    test::ScratchDir dir;
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
    const fs::path source = dir / "gta3.img";
    std::ofstream(source) << "archive";
    ASSERT_EQ(::chown(source.c_str(), 0, *games), 0);
    acl_t acl = acl_from_text("u::rw-,g::---,u:4242:r--,m::r--,o::---");
    ASSERT_NE(acl, nullptr);
    const int set = acl_set_file(source.c_str(), ACL_TYPE_ACCESS, acl);
    acl_free(acl);
    if (set != 0) GTEST_SKIP() << "the disk under " << dir.path << " keeps no ACLs";
    const test::UserIds games_only{4243, *games, {}};
    ASSERT_TRUE(test::user_may({4242, 4242, {}}, source));
    ASSERT_FALSE(test::user_may(games_only, source));

    test::BindfsMount disk("xattr-none");
    if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
    ASSERT_EQ(::chmod(disk.underneath().c_str(), 0755), 0);
    for (const bool privacy : {false, true}) {
        SCOPED_TRACE(privacy ? "copied" : "replaced");
        const fs::path name = privacy ? "copy.img" : "gta3.img";
        std::string note;
        ASSERT_EQ(write_keeping(disk.root() / name, source, privacy, note), 0);
        EXPECT_EQ(note, std::string(kAccessListNotKeptNote) + " (System error 95: Operation not supported)");
        const fs::path written = disk.underneath() / name;
        EXPECT_EQ(stat_of(written).st_gid, *games);
        EXPECT_EQ(stat_of(written).st_mode & 07777, 0600u);
        EXPECT_FALSE(test::user_may(games_only, written));
    }
}

}  // namespace
}  // namespace zedireve::core
