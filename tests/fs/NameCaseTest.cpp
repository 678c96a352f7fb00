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

#include "fs/NameCase.h"
#include "support/Processes.h"
#include "support/RawImgWriter.h"

namespace zedireve::fs {
namespace {
namespace stdfs = std::filesystem;

// Names that some disk takes for one file have one key; names that differ
// beyond what any case mapping joins have two. The key joins more than a
// disk does (ß and ss, é and e, ſ and s, ı and i): that only makes their
// writers wait.
TEST(WideFold, NamesThatSomeDiskJoinsHaveOneKey) {
    const struct {
        const char* a;
        const char* b;
        bool one;  // one key
    } cases[] = {
        {"gta3.img", "GTA3.IMG", true},
        {"\xC3\xA9t\xC3\xA9.img", "\xC3\x89T\xC3\x89.IMG", true},    // été / ÉTÉ (exFAT, NTFS)
        {"\xC3\xA9", "e\xCC\x81", true},                                 // é / e + combining acute (normalization)
        {"\xC3\xA9", "e", true},                                          // marks left out: joined though no disk does
        {"\xCF\x82", "\xCE\xA3", true},                                  // ς / Σ
        {"\xC9\x90", "\xE2\xB1\xAF", true},                              // ɐ / Ɐ (NTFS, not exFAT)
        {"\xC9\x91", "\xE2\xB1\xAD", true},                              // ɑ / Ɑ
        {"\xD4\x95", "\xD4\x94", true},                                  // ԕ / Ԕ
        {"\xCD\xB1", "\xCD\xB0", true},                                  // ͱ / Ͱ
        {"stra\xC3\x9F" "e", "STRA\xE1\xBA\x9E" "E", true},               // straße / STRAẞE
        {"stra\xC3\x9F" "e", "STRASSE", true},                             // full folding: ß / SS
        {"\xC5\xBF" "ky", "SKY", true},                                    // ſky / SKY
        {"\xC2\xB5", "\xCE\x9C", true},                                  // µ / Μ
        {"\xEF\xAC\x80", "FF", true},                                     // ﬀ / FF
        {"\xEA\xB0\x80", "\xE1\x84\x80\xE1\x85\xA1", true},            // 가 / its jamo
        {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80", true},                // 𐐨 / 𐐀, beyond the plane
        {"kap\xC4\xB1", "KAPI", true},                                     // ı / I: simple upper-casing joins them
        {"\xC4\xB0stanbul", "istanbul", true},                            // İ / i: the Turkic folding
        {"a.img", "a.im", false},
        {"a.img", "b.img", false},
        {"\xD0\xB0", "a", false},                                          // Cyrillic а / Latin a
    };
    for (const auto& c : cases) EXPECT_EQ(fs::wide_fold(c.a) == fs::wide_fold(c.b), c.one) << c.a << " / " << c.b;
    EXPECT_EQ(fs::wide_fold("GTA3 (2)_x-Y.IMG"), "gta3 (2)_x-y.img");
    EXPECT_EQ(fs::wide_fold("\xC3\x89T\xC3\x89"), "ete");
    EXPECT_EQ(fs::wide_fold("stra\xC3\x9F" "e"), "strasse");
}

#ifndef _WIN32
// What is not well-formed UTF-8 stays byte for byte; the letters around it
// are still folded.
TEST(WideFold, KeepsBytesThatAreNotTextAsTheyAre) {
    const struct {
        std::string name;
        std::string key;
    } cases[] = {
        {"A\xFF" "B", "a\xFF" "b"},
        {"X\xC3", "x\xC3"},                                // cut short at the end
        {"\xC3" "A", "\xC3" "a"},                           // cut short by a letter
        {"\xC0\xAF" "A", "\xC0\xAF" "a"},                   // overlong
        {"\xED\xA0\x80\xC3\x89", "\xED\xA0\x80" "e"},     // a surrogate, then É
        {std::string("A\0B", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(fs::wide_fold(c.name), c.key);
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

// The pairs of units that `table` maps together and the key keeps apart,
// the first few written out; surrogates are no text and are left out.
std::string unjoined_pairs(const std::vector<char16_t>& table, std::size_t& mapped) {
    std::size_t wrong = 0;
    std::string first;
    mapped = 0;
    for (std::size_t unit = 0; unit < table.size(); ++unit) {
        if (table[unit] == unit) continue;
        ++mapped;
        const auto surrogate = [](std::size_t u) { return u >= 0xD800 && u <= 0xDFFF; };
        if (surrogate(unit) || surrogate(table[unit])) continue;
        if (fs::wide_fold(unit_as_utf8(static_cast<char16_t>(unit))) == fs::wide_fold(unit_as_utf8(table[unit]))) continue;
        char line[40];
        std::snprintf(line, sizeof line, " U+%04zX/U+%04X", unit, static_cast<unsigned>(table[unit]));
        if (++wrong <= 10) first += line;
    }
    return first;
}

// A sparse image file of 8 MiB in `dir`, made by `make` ("mkfs.exfat %s").
bool make_image(const stdfs::path& image, const std::string& make) {
    test::write_file_bytes(image, {});
    std::error_code ec;
    stdfs::resize_file(image, 8u << 20, ec);
    std::string command = make;
    command.replace(command.find("%s"), 2, image.string());
    return !ec && std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Every pair of units that the up-case table of a fresh exFAT image joins
// has one key.
TEST(WideFold, JoinsEveryPairAFreshExfatImageJoins) {
    if (std::system("command -v mkfs.exfat >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "mkfs.exfat (exfatprogs) is missing";
    test::ScratchDir dir;
    ASSERT_TRUE(make_image(dir / "exfat.img", "mkfs.exfat %s"));
    std::string why;
    const test::Bytes bytes = test::read_file_bytes(dir / "exfat.img");
    const std::vector<char16_t> table = ExfatImageReader(bytes).upcase_table(why);
    ASSERT_EQ(table.size(), 0x10000u) << why;
    EXPECT_EQ(table[u'\u00E9'], u'\u00C9');
    std::size_t mapped = 0;
    const std::string wrong = unjoined_pairs(table, mapped);
    EXPECT_GT(mapped, 800u);
    EXPECT_EQ(wrong, "") << "of " << mapped << " units the table maps elsewhere";
}

// The same for the $UpCase table of a fresh NTFS image (mkntfs), which
// lowntfs-3g -o ignore_case and Windows fold by; it joins pairs exFAT's
// keeps apart (ɐ and Ɐ among them).
TEST(WideFold, JoinsEveryPairAFreshNtfsImageJoins) {
    if (std::system("command -v mkntfs >/dev/null 2>&1 && command -v ntfscat >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "mkntfs or ntfscat (ntfs-3g) is missing";
    test::ScratchDir dir;
    ASSERT_TRUE(make_image(dir / "ntfs.img", "mkntfs -F -q -f %s"));
    const std::string read = "ntfscat " + (dir / "ntfs.img").string() + " '$UpCase' >" + (dir / "upcase").string();
    ASSERT_EQ(std::system((read + " 2>/dev/null").c_str()), 0);
    const test::Bytes bytes = test::read_file_bytes(dir / "upcase");
    ASSERT_EQ(bytes.size(), 0x20000u);
    std::vector<char16_t> table(0x10000);
    for (std::size_t unit = 0; unit < table.size(); ++unit)
        table[unit] = static_cast<char16_t>(bytes[2 * unit] | bytes[2 * unit + 1] << 8);
    EXPECT_EQ(table[0x0250], 0x2C6F);  // ɐ -> Ɐ
    std::size_t mapped = 0;
    const std::string wrong = unjoined_pairs(table, mapped);
    EXPECT_GT(mapped, 900u);
    EXPECT_EQ(wrong, "") << "of " << mapped << " units the table maps elsewhere";
}

// With the compiled locales hidden, in a program that has loaded none,
// C.UTF-8 no longer loads and names still fold alike.
TEST(WideFold, FoldsWithNoLocaleInstalled) {
    std::string why;
    const std::optional<int> code = test::run_case_without_locales("WideFold.FoldsWithNoLocaleInside", why);
    if (!code) GTEST_SKIP() << why;
    EXPECT_EQ(*code, 0) << "see the run's output above";
}

TEST(WideFold, FoldsWithNoLocaleInside) {
    if (std::getenv(test::kNoLocaleMark) == nullptr)
        GTEST_SKIP() << "run by FoldsWithNoLocaleInstalled, with the locales hidden";
    const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    ASSERT_EQ(utf8, locale_t{}) << "C.UTF-8 still loads";
    EXPECT_EQ(fs::wide_fold("\xC3\x89T\xC3\x89.IMG"), "ete.img");   // ÉTÉ
    EXPECT_EQ(fs::wide_fold("KAP\xC4\xB1.IMG"), "kapi.img");          // KAPı
    EXPECT_EQ(fs::wide_fold("\xE2\xB1\xAF"), "\xC9\x90");            // Ɐ -> ɐ
}

#endif  // _WIN32

}  // namespace
}  // namespace zedireve::fs
