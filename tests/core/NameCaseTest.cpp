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

// exFAT keeps apart pairs that towupper under a locale joins (dotless i,
// long s, the micro sign, titlecase digraphs, symbol forms) and ß from ẞ:
// each maps to itself, and ß is no SS. It joins the simple case pairs, a few
// onto the small letter (Ⱥ and ⱥ both fold to ⱥ, ῌ and ῃ to ῃ).
TEST(NameCase, JoinsWhatExfatJoinsAndNothingElse) {
    const struct {
        const char* a;
        const char* b;
        bool one;  // one name on exFAT
    } cases[] = {
        {"kap\xC4\xB1.img", "KAPI.img", false},              // kapı / KAPI
        {"\xC4\xB1", "i", false},                            // ı / i
        {"\xC4\xB0", "i", false},                            // İ / i
        {"\xC4\xB0", "\xC4\xB1", false},                     // İ / ı
        {"\xC5\xBF" "ky.img", "SKY.img", false},             // ſky / SKY
        {"\xC2\xB5.img", "\xCE\x9C.img", false},             // µ (micro) / Μ
        {"\xC2\xB5", "\xCE\xBC", false},                     // µ / μ
        {"\xC7\x85", "\xC7\x84", false},                     // ǅ / Ǆ
        {"\xCF\x90", "\xCE\x92", false},                     // ϐ / Β
        {"\xC9\x90", "\xE2\xB1\xAF", false},                 // ɐ / Ɐ
        {"\xEA\x99\x81", "\xEA\x99\x80", false},             // ꙁ / Ꙁ
        {"\xE1\x83\x90", "\xE1\x82\xA0", false},             // ა / Ⴀ
        {"stra\xC3\x9F" "e", "STRA\xE1\xBA\x9E" "E", false}, // straße / STRAẞE
        {"stra\xC3\x9F" "e", "STRASSE", false},
        {"\xEF\xAC\x80", "FF", false},                       // ﬀ / FF
        {"\xC3\xA9t\xC3\xA9.img", "\xC3\x89T\xC3\x89.IMG", true},  // été / ÉTÉ
        {"\xC3\xBF", "\xC5\xB8", true},                      // ÿ / Ÿ
        {"\xCF\x82", "\xCE\xA3", true},                      // ς / Σ
        {"\xCF\x82", "\xCF\x83", true},                      // ς / σ
        {"\xC7\x86", "\xC7\x84", true},                      // ǆ / Ǆ
        {"\xC9\xAB", "\xE2\xB1\xA2", true},                  // ɫ / Ɫ
        {"\xC8\xBA", "\xE2\xB1\xA5", true},                  // Ⱥ / ⱥ
        {"\xE1\xBF\x83", "\xE1\xBF\x8C", true},              // ῃ / ῌ
        {"\xE2\xB4\x80", "\xE1\x82\xA0", true},              // ⴀ / Ⴀ
        {"\xE2\x85\xB0", "\xE2\x85\xA0", true},              // ⅰ / Ⅰ
        {"\xE2\x93\x90", "\xE2\x92\xB6", true},              // ⓐ / Ⓐ
        {"\xEF\xBD\x81", "\xEF\xBC\xA1", true},              // ａ / Ａ
    };
    for (const auto& c : cases)
        EXPECT_EQ(upper_case_name(c.a) == upper_case_name(c.b), c.one) << c.a << " / " << c.b;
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
