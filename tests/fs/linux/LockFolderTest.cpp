// Where the locks of files on FUSE disks live: the shared folder they go to,
// and the path from the top of a file system that names them, read from a
// mount table.

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "fs/LockFile.h"
#include "fs/MountTable.h"
#include "support/RawImgWriter.h"

namespace zedireve::fs {
namespace {

namespace stdfs = std::filesystem;

TEST(LockFolder, OnlyAFolderEveryUserWritesAndNoneEmptiesOfOthersFiles) {
    test::ScratchDir tmp;
    const struct {
        const char* name;
        mode_t mode;
        bool shared;
    } cases[] = {
        {"sticky, open to all", 01777, true},
        {"sticky, others write and search", 01773, true},
        {"open to all, not sticky", 0777, false},
        {"sticky, others only read", 01755, false},
        {"sticky, others write but not search", 01776, false},
    };
    for (const auto& c : cases) {
        const stdfs::path folder = tmp.path / c.name;
        stdfs::create_directory(folder);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0) << c.name;
        EXPECT_EQ(fs::is_shared_folder(folder), c.shared) << c.name;
    }
    std::ofstream(tmp.path / "file").put('x');
    ASSERT_EQ(::chmod((tmp.path / "file").c_str(), 01777), 0);
    EXPECT_FALSE(fs::is_shared_folder(tmp.path / "file"));
    EXPECT_FALSE(fs::is_shared_folder(tmp.path / "missing"));
    const stdfs::path chosen = fs::system_lock_folder();
    if (chosen.empty()) GTEST_SKIP() << "no shared folder on this machine";
    EXPECT_TRUE(fs::is_shared_folder(chosen)) << chosen;
}

// The disk at /mnt/disk (device 0:50), a bind mount of its folder S at
// /mnt/b, a second mount of S over /mnt/disk/T, another disk mounted over
// /mnt/x (first 0:50, then 0:51 on top), a mount point with a space, and
// the disk mounted again over itself (47) after S was mounted over its
// folder A (46): A's own files are reached through 47, which only the
// mount id tells.
TEST(LockFolder, APathFromTheTopOfItsFileSystem) {
    const std::string table =
        "22 1 8:1 / / rw - ext4 /dev/root rw\n"
        "40 22 0:50 / /mnt/disk rw,nosuid - fuse.exfat /dev/loop0 rw\n"
        "41 22 0:50 /S /mnt/b rw - fuse.exfat /dev/loop0 rw\n"
        "42 40 0:50 /S /mnt/disk/T rw - fuse.exfat /dev/loop0 rw\n"
        "43 22 0:50 /Old /mnt/x rw - fuse.exfat /dev/loop0 rw\n"
        "44 22 0:51 / /mnt/x rw - fuse.ntfs /dev/loop1 rw\n"
        "45 22 0:52 /in\\040it /mnt/my\\040disk rw shared:7 - fuse.bindfs /srv rw\n"
        "46 40 0:50 /S /mnt/disk/A rw - fuse.exfat /dev/loop0 rw\n"
        "47 40 0:50 / /mnt/disk rw - fuse.exfat /dev/loop0 rw\n"
        "bad line\n";
    const std::uint64_t disk = makedev(0, 50);
    const std::optional<std::uint64_t> none;
    const struct {
        const char* what;
        std::uint64_t device;
        const char* path;
        std::optional<std::uint64_t> mount_id;
        const char* within;
    } cases[] = {
        {"on the disk", disk, "/mnt/disk/S/a.img", none, "/S/a.img"},
        {"through the bind mount", disk, "/mnt/b/a.img", none, "/S/a.img"},
        {"through a bind mount on the disk itself", disk, "/mnt/disk/T/a.img", none, "/S/a.img"},
        {"the top folder", disk, "/mnt/disk", none, "/"},
        {"a name that only starts like a mount point", disk, "/mnt/bb/a.img", none, ""},
        {"under a mount of another device", makedev(0, 51), "/mnt/x/a.img", none, "/a.img"},
        {"another device's mount point", disk, "/mnt/x/a.img", none, "/Old/a.img"},
        {"escaped names", makedev(0, 52), "/mnt/my disk/a.img", none, "/in it/a.img"},
        {"no mount of the device", makedev(0, 99), "/mnt/disk/a.img", none, ""},
        {"a folder hidden by a later mount, by its mount id", disk, "/mnt/disk/A/f.img", 47, "/A/f.img"},
        {"the mount over that folder, by its mount id", disk, "/mnt/disk/A/f.img", 46, "/S/f.img"},
        {"no mount id: the deepest mount point", disk, "/mnt/disk/A/f.img", none, "/S/f.img"},
        {"an id of no line that holds the path", disk, "/mnt/disk/A/f.img", 44, "/S/f.img"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fs::path_within_file_system(table, c.device, c.path, c.mount_id), stdfs::path(c.within)) << c.what;
}

}  // namespace
}  // namespace zedireve::fs
