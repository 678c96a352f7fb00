#include <gtest/gtest.h>

#ifndef _WIN32
#include <locale.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/NameCase.h"
#include "support/Processes.h"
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

// exFAT's up-case table as an image holds it, read from the on-disk layout
// alone: the unit that each of the 65,536 units maps to; empty, with `why`
// set, where the image holds none that reads.
//   boot sector  80 FatOffset, 88 ClusterHeapOffset (u32, sectors),
//                96 FirstClusterOfRootDirectory, 108 BytesPerSectorShift,
//                109 SectorsPerClusterShift
//   entry 0x82   4 TableChecksum, 20 FirstCluster, 24 DataLength (u64)
//   table        u16 units in order; 0xFFFF, n: n units that map to themselves
class ExfatImageReader {
public:
    explicit ExfatImageReader(const test::Bytes& bytes) : bytes_(bytes) {}

    std::vector<char16_t> upcase_table(std::string& why) {
        if (bytes_.size() < 512 || std::memcmp(bytes_.data() + 3, "EXFAT   ", 8) != 0) {
            why = "no exFAT boot sector";
            return {};
        }
        const unsigned sector_shift = bytes_[108];
        const unsigned cluster_shift = bytes_[109];
        if (sector_shift < 9 || sector_shift > 12 || cluster_shift > 25 - sector_shift) {
            why = "sector or cluster size out of range";
            return {};
        }
        sector_ = std::uint64_t{1} << sector_shift;
        cluster_ = sector_ << cluster_shift;
        fat_ = *le(80, 4) * sector_;
        heap_ = *le(88, 4) * sector_;
        const std::optional<test::Bytes> root = chain(*le(96, 4), bytes_.size());
        if (!root) {
            why = "the root directory's clusters lie outside the image";
            return {};
        }
        for (std::size_t pos = 0; pos + 32 <= root->size() && (*root)[pos] != 0; pos += 32) {
            if ((*root)[pos] != 0x82) continue;
            const auto field = [&](std::size_t at, int width) {
                std::uint64_t value = 0;
                for (int i = width; i-- > 0;) value = value << 8 | (*root)[pos + at + i];
                return value;
            };
            const std::optional<test::Bytes> table = chain(field(20, 4), field(24, 8));
            if (!table || table->size() != field(24, 8) || table->size() % 2 != 0) {
                why = "the table's clusters do not hold its length";
                return {};
            }
            std::uint32_t checksum = 0;
            for (const std::uint8_t byte : *table) checksum = ((checksum & 1) << 31 | checksum >> 1) + byte;
            if (checksum != field(4, 4)) {
                why = "the table's checksum does not match its entry";
                return {};
            }
            return expand(*table);
        }
        why = "no up-case table entry in the root directory";
        return {};
    }

private:
    std::optional<std::uint64_t> le(std::uint64_t at, std::uint64_t width) const {
        if (width > bytes_.size() || at > bytes_.size() - width) return std::nullopt;
        std::uint64_t value = 0;
        for (std::uint64_t i = width; i-- > 0;) value = value << 8 | bytes_[at + i];
        return value;
    }

    // The first `limit` bytes of the clusters chained from `first` (fewer
    // where the chain ends before); nothing where it leaves the image.
    std::optional<test::Bytes> chain(std::uint64_t first, std::uint64_t limit) const {
        test::Bytes out;
        std::uint64_t number = first;
        for (std::uint64_t hops = 0; out.size() < limit; ++hops) {
            const std::uint64_t start = heap_ + (number - 2) * cluster_;
            if (number < 2 || hops > bytes_.size() / cluster_ || start > bytes_.size() ||
                cluster_ > bytes_.size() - start)
                return std::nullopt;
            const std::uint64_t take = std::min<std::uint64_t>(cluster_, limit - out.size());
            out.insert(out.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(start),
                       bytes_.begin() + static_cast<std::ptrdiff_t>(start + take));
            const std::optional<std::uint64_t> next = le(fat_ + 4 * number, 4);
            if (!next) return std::nullopt;
            if (*next >= 0xFFFFFFF7) break;  // bad cluster or end of chain
            number = *next;
        }
        return out;
    }

    static std::vector<char16_t> expand(const test::Bytes& table) {
        std::vector<char16_t> upper(0x10000);
        for (std::size_t unit = 0; unit < upper.size(); ++unit) upper[unit] = static_cast<char16_t>(unit);
        std::size_t unit = 0;
        for (std::size_t pos = 0; pos + 2 <= table.size() && unit < upper.size(); pos += 2) {
            const auto value = static_cast<char16_t>(table[pos] | table[pos + 1] << 8);
            if (value == 0xFFFF && unit != 0xFFFF && pos + 4 <= table.size()) {
                pos += 2;
                unit += static_cast<std::size_t>(table[pos] | table[pos + 1] << 8);
            } else {
                upper[unit++] = value;
            }
        }
        return upper;
    }

    const test::Bytes& bytes_;
    std::uint64_t sector_ = 0, cluster_ = 0, fat_ = 0, heap_ = 0;  // in bytes
};

// A unit as UTF-8; a surrogate too, which is then no well-formed text.
std::string unit_as_utf8(char16_t unit) {
    std::string out;
    if (unit < 0x80) {
        out.push_back(static_cast<char>(unit));
    } else if (unit < 0x800) {
        out.push_back(static_cast<char>(0xC0 | unit >> 6));
        out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | unit >> 12));
        out.push_back(static_cast<char>(0x80 | (unit >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
    }
    return out;
}

// Every unit of the plane folds as the table that mkfs.exfat writes has it
// (a surrogate's bytes stay, and the table keeps surrogates).
TEST(NameCase, FoldsAsAFreshExfatImageDoes) {
    if (std::system("command -v mkfs.exfat >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "mkfs.exfat (exfatprogs) is missing";
    test::ScratchDir dir;
    const fs::path image = dir / "upcase.img";
    test::write_file_bytes(image, {});
    std::error_code ec;
    fs::resize_file(image, 8u << 20, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(std::system(("mkfs.exfat " + image.string() + " >/dev/null 2>&1").c_str()), 0);

    std::string why;
    const test::Bytes bytes = test::read_file_bytes(image);
    const std::vector<char16_t> table = ExfatImageReader(bytes).upcase_table(why);
    ASSERT_EQ(table.size(), 0x10000u) << why;
    EXPECT_EQ(table[u'z'], u'Z');
    EXPECT_EQ(table[u'\u00E9'], u'\u00C9');
    std::size_t mapped = 0, wrong = 0;
    std::string first_wrong;
    for (std::size_t unit = 0; unit < table.size(); ++unit) {
        mapped += table[unit] != unit;
        if (upper_case_name(unit_as_utf8(static_cast<char16_t>(unit))) == unit_as_utf8(table[unit])) continue;
        char line[40];
        std::snprintf(line, sizeof line, " U+%04zX->U+%04X", unit, static_cast<unsigned>(table[unit]));
        if (++wrong <= 10) first_wrong += line;
    }
    EXPECT_EQ(wrong, 0u) << "of " << mapped << " units the image's table maps elsewhere; first:" << first_wrong;
}

// With the compiled locales hidden, in a program that has loaded none,
// C.UTF-8 no longer loads and names still fold as exFAT's.
TEST(NameCase, FoldsWithNoLocaleInstalled) {
    std::string why;
    const std::optional<int> code = test::run_case_without_locales("NameCase.FoldsWithNoLocaleInside", why);
    if (!code) GTEST_SKIP() << why;
    EXPECT_EQ(*code, 0) << "see the run's output above";
}

TEST(NameCase, FoldsWithNoLocaleInside) {
    if (std::getenv(test::kNoLocaleMark) == nullptr)
        GTEST_SKIP() << "run by FoldsWithNoLocaleInstalled, with the locales hidden";
    const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    ASSERT_EQ(utf8, locale_t{}) << "C.UTF-8 still loads";
    EXPECT_EQ(upper_case_name("\xC3\xA9t\xC3\xA9.img"), "\xC3\x89T\xC3\x89.IMG");  // été
    EXPECT_EQ(upper_case_name("kap\xC4\xB1.img"), "KAP\xC4\xB1.IMG");                // kapı
    EXPECT_EQ(upper_case_name("\xCF\x82"), "\xCE\xA3");                                // ς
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
