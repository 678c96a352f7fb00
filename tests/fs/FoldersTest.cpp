#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "fs/Folders.h"
#include "support/RawImgWriter.h"

namespace zedireve::fs {
namespace {
namespace stdfs = std::filesystem;

// Missing parents are made, a folder already there is no failure, and a
// file in the way is; a listing gives each name once, and a folder that is
// not there says so.
TEST(Folders, CreateAndList) {
    test::ScratchDir dir;
    std::error_code ec;
    create_folders(dir / "a" / "b", ec);
    EXPECT_FALSE(ec);
    EXPECT_TRUE(stdfs::is_directory(dir / "a" / "b"));
    create_folders(dir / "a" / "b", ec);
    EXPECT_FALSE(ec);
    test::write_file_bytes(dir / "a" / "file", {1});
    create_folders(dir / "a" / "file" / "c", ec);
    EXPECT_TRUE(ec);

    std::vector<stdfs::path> names = folder_names(dir / "a", ec);
    EXPECT_FALSE(ec);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<stdfs::path>{"b", "file"}));
    EXPECT_TRUE(folder_names(dir / "missing", ec).empty());
    EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace zedireve::fs
