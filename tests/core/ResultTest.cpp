/*
 * Tests how fs::Result carries success or failure, how a name joins a reason, how paths become
 * UTF-8 text, and how names are lowercased for ASCII only. A failure holds an error and no value,
 * and that error can be passed whole into a Result of another type; a success holds no error.
 */
#include <gtest/gtest.h>

#include "core/ImgFilename.h"
#include "fs/Result.h"

namespace zedireve::core {
namespace {

TEST(Result, FailureHoldsOnlyTheErrorAndPassesOnUnchanged) {
    // An empty detail stays empty, not absent: the error exists and its detail is "".
    auto inner = fs::Result<int>::failure("Failed to open archive for reading.", "");
    EXPECT_FALSE(inner.value.has_value());
    ASSERT_TRUE(inner.error.has_value());
    EXPECT_FALSE(inner.is_ok());
    EXPECT_TRUE(inner.error->detail.empty());

    // The error moves from Result<int> to Result<void> with its message and detail unchanged.
    auto outer = fs::Result<void>::failure(*inner.error);
    EXPECT_FALSE(outer.ok);
    EXPECT_FALSE(outer.is_ok());
    EXPECT_EQ(outer.error->message, "Failed to open archive for reading.");
    EXPECT_EQ(outer.error->detail, "");

    auto ok = fs::Result<std::string>::success("x");
    EXPECT_TRUE(ok.is_ok());
    EXPECT_FALSE(ok.error.has_value());
    EXPECT_TRUE(fs::Result<void>::success().is_ok());
}

TEST(Result, NamedReasonLeavesOutAnEmptyName) {
    EXPECT_EQ(fs::named_reason("a.dff", "Destination file already exists."), "a.dff: Destination file already exists.");
    EXPECT_EQ(fs::named_reason("", "Cannot export an entry with an empty filename."),
              "Cannot export an entry with an empty filename.");
    // With both parts empty, no ": " separator is left behind.
    EXPECT_EQ(fs::named_reason("", ""), "");
}

// Error details and platform::to_utf8 share this one conversion (its table of
// sequences is in the platform's text tests).
TEST(Result, PathTextIsUtf8WithInvalidSequencesReplaced) {
    EXPECT_EQ(fs::path_to_utf8(std::filesystem::path()), "");
    EXPECT_EQ(fs::path_to_utf8(std::filesystem::path(u8"dir/\u00C4.img")), "dir/\xC3\x84.img");
#ifndef _WIN32
    // A lone 0xFF byte is not valid UTF-8, so it becomes the three bytes of U+FFFD.
    EXPECT_EQ(fs::path_to_utf8(std::filesystem::path("a\xFF" "b.img")), "a\xEF\xBF\xBD" "b.img");
#else
    EXPECT_EQ(fs::path_to_utf8(std::filesystem::path(std::wstring{L'a', wchar_t(0xD800), L'b'})), "a\xEF\xBF\xBD" "b");
#endif
}

TEST(Names, ToAsciiLowerFoldsOnlyAtoZ) {
    EXPECT_EQ(to_ascii_lower("ABC.Txd"), "abc.txd");
    EXPECT_EQ(to_ascii_lower("@[`{"), "@[`{");                       // neighbours of the ranges
    EXPECT_EQ(to_ascii_lower("\xC3\x84" "BC"), "\xC3\x84" "bc");     // the bytes of Ä stay
    EXPECT_EQ(to_ascii_lower(std::string("A\0B", 3)), std::string("a\0b", 3));
}

}  // namespace
}  // namespace zedireve::core
