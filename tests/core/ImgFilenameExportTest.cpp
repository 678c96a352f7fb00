/*
 * Tests `build_safe_export_path`, which turns an archive entry name and a target folder into the
 * full path an export would be written to. With repair on, unsafe names are rewritten into a
 * usable filename. With repair off, the same names are refused with a detail naming the rule that
 * failed. The folder is reduced to its canonical form, symlinks included, without creating
 * anything. Every test works under a scratch directory holding an empty "out" folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/ImgFilename.h"
#include "support/RawImgWriter.h"

namespace zedireve::core {
namespace {
namespace stdfs = std::filesystem;

class ImgExportPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Results are compared against canonical folders, so the root is made canonical too; if
        // the scratch path went through a link, every expected path would differ from the result.
        root = stdfs::canonical(scratch.path);
        // Left empty so FolderForms can check that building paths writes nothing into it.
        stdfs::create_directory(root / "out");
    }
    test::ScratchDir scratch;
    stdfs::path root;
};

TEST_F(ImgExportPathTest, RepairTable) {
    struct Case { std::string name; std::string repaired; };
    // In repair mode each non-ASCII byte becomes its own underscore, so the two bytes of
    // "\xC3\xA9" give "__". Trailing dots and spaces are stripped. Reserved device names gain a
    // leading underscore. A name left with nothing usable becomes "unnamed_entry". The 31-byte
    // name survives repair although the next test refuses it unrepaired.
    const Case cases[] = {
        {"model.dff", "model.dff"},
        {"con.txd", "_con.txd"},
        {"a:b?.dff", "a_b_.dff"},
        {"caf\xC3\xA9.txd", "caf__.txd"},
        {"name. .  ", "name"},
        {"x.dff. . ", "x.dff"},
        {"...", "unnamed_entry"},
        {".", "unnamed_entry"},
        {"..", "unnamed_entry"},
        {"../../evil.dff", ".._.._evil.dff"},
        {"a\\b/c|d\"e*f<g>h", "a_b_c_d_e_f_g_h"},
        {std::string("a\0b\x7F\x1F", 5), "a_b__"},
        {"a_very_long_name_of_thirty_.dff", "a_very_long_name_of_thirty_.dff"},
        {" lead.dff", " lead.dff"},
        {"NUL . ", "_NUL"},
        {"conin$.dat", "_conin$.dat"},
        {"CONOUT$", "_CONOUT$"},
        {"conout$.png", "_conout$.png"},
    };
    const stdfs::path out = root / "out";
    for (const Case& c : cases) {
        const auto r = build_safe_export_path(out, c.name, true);
        ASSERT_TRUE(r.is_ok()) << c.name;
        EXPECT_EQ(*r.value, out / c.repaired) << c.name;
    }
}

TEST_F(ImgExportPathTest, RefusalsWithoutRepair) {
    const stdfs::path out = root / "out";
    // An empty name is refused whether or not repair is on, with a different message and no
    // detail.
    for (bool sanitize : {false, true}) {
        const auto empty = build_safe_export_path(out, "", sanitize);
        ASSERT_TRUE(empty.error.has_value());
        EXPECT_EQ(empty.error->message, "Cannot export an entry with an empty filename.");
        EXPECT_EQ(empty.error->detail, "");
    }
    struct Case { std::string name; std::string rule; };
    // The detail is the name, ": " and the first failing rule; ".." fails the dot-name rule, while
    // "../x.dff" fails on its slash.
    const Case cases[] = {
        {"con.txd", "Filename matches a reserved Windows device name."},
        {"conin$", "Filename matches a reserved Windows device name."},
        {"CONOUT$.dat", "Filename matches a reserved Windows device name."},
        {"a_very_long_name_of_thirty_.dff", "Filename exceeds 23-byte VER2 null-terminated limit."},
        {"../x.dff", "Filename contains path or Windows-forbidden characters."},
        {"..", "Filename cannot be '.' or '..'."},
    };
    for (const Case& c : cases) {
        const auto r = build_safe_export_path(out, c.name, false);
        ASSERT_TRUE(r.error.has_value()) << c.name;
        EXPECT_FALSE(r.value.has_value());
        EXPECT_EQ(r.error->message, "Unsafe export filename rejected.");
        EXPECT_EQ(r.error->detail, c.name + ": " + c.rule);
    }
}

// Whatever the folder is written like, the parent of the result is the
// canonical folder and nothing is created.
TEST_F(ImgExportPathTest, FolderForms) {
    const stdfs::path out = root / "out";
    const stdfs::path fresh = root / "fresh";
    struct Case { stdfs::path base; stdfs::path folder; };
    // Covers a trailing separator, "." and ".." components, a ".." after a folder that does not
    // exist, and a base folder that does not exist yet.
    const Case cases[] = {
        {out, out},
        {out.string() + "/", out},
        {root / "out" / "." / ".." / "out", out},
        {root / "out" / "sub" / "..", out},
        {fresh, fresh},
        {fresh.string() + "/", fresh},
        {root / "fresh" / "deeper" / ".." / "", fresh},
    };
    for (const Case& c : cases) {
        const auto r = build_safe_export_path(c.base, "model.dff", false);
        ASSERT_TRUE(r.is_ok()) << c.base;
        EXPECT_EQ(*r.value, c.folder / "model.dff") << c.base;
        EXPECT_EQ(r.value->parent_path(), c.folder) << c.base;
    }
    // Resolving a missing folder must not create it, and nothing may be written into "out".
    EXPECT_FALSE(stdfs::exists(fresh));
    EXPECT_TRUE(stdfs::is_empty(out));
}

TEST_F(ImgExportPathTest, LinkedFolderResolvesToItsTarget) {
    stdfs::create_directory_symlink(root / "out", root / "link");
    const auto r = build_safe_export_path(root / "link", "a.txd", false);
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(*r.value, root / "out" / "a.txd");
}

}  // namespace
}  // namespace zedireve::core
