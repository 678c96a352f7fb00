#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/NameCase.h"
#include "support/RawImgWriter.h"

namespace zedireve::core {
namespace {
namespace fs = std::filesystem;

// The native form of UTF-8 text: its bytes on Linux, UTF-16 on Windows.
fs::path::string_type native(std::string_view utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end())).native();
}

// Letters beyond A-Z upper-case as exFAT's and NTFS's up-case tables do.
TEST(NameCase, UpperCasesEveryLetterOfThePlane) {
    const struct {
        const char* name;
        const char* upper;
    } cases[] = {
        {"gta3.img", "GTA3.IMG"},
        {"a_1-b (2).c~", "A_1-B (2).C~"},                                            // no letters beside a-z
        {"\xC3\xA9t\xC3\xA9.img", "\xC3\x89T\xC3\x89.IMG"},                          // été -> ÉTÉ
        {"\xC3\x89T\xC3\x89", "\xC3\x89T\xC3\x89"},                                  // ÉTÉ stays
        {"stra\xC3\x9F" "e", "STRA\xC3\x9F" "E"},                                    // ß has no simple upper case
        {"\xC3\xBF", "\xC5\xB8"},                                                    // ÿ -> Ÿ
        {"\xCF\x83\xCE\xBF\xCF\x86\xCF\x8C", "\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x8C"},  // σοφό -> ΣΟΦΌ
        {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD1\x91\xD0\xB6",
         "\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2 \xD0\x81\xD0\x96"},       // привет ёж -> ПРИВЕТ ЁЖ
    };
    for (const auto& c : cases) EXPECT_EQ(upper_case_name(native(c.name)), native(c.upper)) << c.name;
}

#ifndef _WIN32
// What is not well-formed UTF-8 stays byte for byte, and so does what lies
// beyond the plane; the letters around it are still upper-cased. A mapping
// may change the length of the text. (Windows upper-cases as the system
// does, and Wine keeps a final sigma.)
TEST(NameCase, KeepsBytesThatAreNotTextAsTheyAre) {
    const struct {
        std::string name;
        std::string upper;
    } cases[] = {
        {"a\xFF" "b", "A\xFF" "B"},
        {"x\xC3", "X\xC3"},                                 // cut short at the end
        {"\xC3" "a", "\xC3" "A"},                           // cut short by a letter
        {"\xC0\xAF" "a", "\xC0\xAF" "A"},                   // overlong
        {"\xED\xA0\x80\xC3\xA9", "\xED\xA0\x80\xC3\x89"},   // a surrogate, then é
        {"\xF0\x90\x90\xA8" "a", "\xF0\x90\x90\xA8" "A"},   // U+10428 keeps its case
        {"\xC9\xAB", "\xE2\xB1\xA2"},                       // U+026B -> U+2C62: the text grows a byte
        {"\xCF\x82", "\xCE\xA3"},                           // final ς -> Σ
        {std::string("a\0b", 3), std::string("A\0B", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(upper_case_name(c.name), c.upper) << c.name;
}
#else
TEST(NameCase, KeepsAnUnpairedSurrogate) { EXPECT_EQ(upper_case_name(L"\xD800" L"a\xE9"), L"\xD800" L"A\xC9"); }
#endif

TEST(NameCase, KeysFoldOnlyWhereCaseIsIgnored) {
    const fs::path lower = native("/g/\xC3\xA9t\xC3\xA9.img");
    const fs::path upper = native("/G/\xC3\x89T\xC3\x89.IMG");
    EXPECT_EQ(name_key(lower, LetterCase::Ignored), name_key(upper, LetterCase::Ignored));
    EXPECT_NE(name_key(lower, LetterCase::Kept), name_key(upper, LetterCase::Kept));
    EXPECT_EQ(name_key(lower, LetterCase::Kept), "/g/\xC3\xA9t\xC3\xA9.img");
    EXPECT_EQ(name_key(native("/G/a.IMG"), LetterCase::Ignored), "/G/A.IMG");
}

// A folder answers for itself, and the question leaves nothing behind. The
// scratch folder's disk keeps case; the exFAT and bindfs suites have folders
// of both kinds through FUSE. A folder that cannot be asked counts as
// ignoring case.
TEST(NameCase, AFolderSaysWhetherItIgnoresCase) {
    test::ScratchDir dir;
#ifdef _WIN32
    EXPECT_EQ(letter_case_in_folder(dir.path), LetterCase::Ignored);
#else
    EXPECT_EQ(letter_case_in_folder(dir.path), LetterCase::Kept);
#endif
    EXPECT_EQ(letter_case_in_folder(dir / "missing"), LetterCase::Ignored);
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(dir.path, ec));
}

}  // namespace
}  // namespace zedireve::core
