/*
 * Table-driven tests for the IMG entry-name helpers. They cover extension extraction and category
 * lookup, and the numbered names used on name clashes. They also cover encoding and decoding of
 * the 24-byte raw name field, the reserved Windows device-name check, and the order in which
 * `validate_entry_filename` applies its rules. Each failing row streams its input so the offending
 * case shows in the output.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/ImgFilename.h"

namespace zedireve::core {
namespace {

// Zero-fills before copying, so every byte after the given text is NUL; every call here passes at
// most 24 bytes.
std::array<char, 24> field(std::string_view bytes) {
    std::array<char, 24> f{};
    std::copy(bytes.begin(), bytes.end(), f.begin());
    return f;
}

TEST(Names, ExtensionAndCategoryTables) {
    // Only the last dot counts and the result is lowercased. A name whose only dot is the first
    // byte, or that ends in a dot, has no extension.
    const std::pair<const char*, const char*> extensions[] = {
        {"model.DFF", ".dff"}, {"a.TXD", ".txd"}, {"x.tar.Gz", ".gz"}, {"a.b", ".b"},
        {"model", ""},         {".dff", ""},      {"model.", ""},      {"a.b.", ""},
    };
    for (const auto& [name, ext] : extensions) EXPECT_EQ(extract_extension_lower(name), ext) << name;

    // Lookup is case-sensitive and expects the leading dot: ".DFF" and "dff" both fall to Other.
    // Both ".dat" and ".cfg" map to Data.
    const std::pair<const char*, FileCategory> categories[] = {
        {".dff", FileCategory::Dff},  {".txd", FileCategory::Txd},  {".col", FileCategory::Col},
        {".ifp", FileCategory::Ifp},  {".ipl", FileCategory::Ipl},  {".ide", FileCategory::Ide},
        {".scm", FileCategory::Scm},  {".dat", FileCategory::Data}, {".cfg", FileCategory::Data},
        {".fxp", FileCategory::Fxp},  {".cut", FileCategory::Cut},  {".img", FileCategory::Other},
        {"", FileCategory::Other},    {".DFF", FileCategory::Other}, {".dffx", FileCategory::Other},
        {"dff", FileCategory::Other},
    };
    for (const auto& [ext, category] : categories) EXPECT_EQ(classify_extension(ext), category) << ext;
    // Pins the numeric values of two enumerators, so reordering the enum fails here.
    EXPECT_EQ(static_cast<int>(FileCategory::Data), 7);
    EXPECT_EQ(static_cast<int>(FileCategory::Other), 10);
}

// The "_N before the extension" name of every clash: auto-named imports, the
// batch's export folders, texture exports and extraction clashes.
TEST(Names, NumberedNamesGoBeforeTheExtension) {
    struct Case {
        std::string name;
        std::uint64_t number;
        std::size_t max_bytes;
        std::string expected;
    };
    // npos stands for "no byte limit".
    constexpr std::size_t kNoLimit = std::string_view::npos;
    const std::string ext20 = ".abcdefghijklmnopqrs";  // 20 bytes with its dot
    // Worked limit case: "abcdefghijklmnopqrs.dff" is 23 bytes. "_1" plus ".dff" takes 6, leaving
    // 17 stem bytes "abcdefghijklmnopq". With "_10" only 16 remain. In the "st" row 20 + 3 bytes
    // already fill 23, yet one stem byte is kept, giving 24. The 20-digit maximum number plus "_"
    // leaves 2 bytes, "no".
    const Case cases[] = {
        {"a.dff", 2, kNoLimit, "a_2.dff"},
        {"A.DFF", 1, kNoLimit, "A_1.DFF"},                  // case kept
        {"a.b.tga", 2, kNoLimit, "a.b_2.tga"},              // the last dot only
        {"noext", 3, kNoLimit, "noext_3"},
        {".hidden", 2, kNoLimit, ".hidden_2"},              // a first dot starts no extension
        {"..", 2, kNoLimit, ".._2"},
        {".", 2, kNoLimit, "._2"},
        {"a.", 2, kNoLimit, "a_2."},                        // as std::filesystem splits it
        {"", 2, kNoLimit, "_2"},
        {"wall_2.png", 2, kNoLimit, "wall_2_2.png"},
        {"abcdefghijklmnopqrs.dff", 1, 23, "abcdefghijklmnopq_1.dff"},  // the stem is cut to fit
        {"abcdefghijklmnopqrs.dff", 10, 23, "abcdefghijklmnop_10.dff"},
        {"s" + ext20, 1, 23, "s_1" + ext20},               // exactly 23
        {"st" + ext20, 10, 23, "s_10" + ext20},            // cannot fit: the first byte stays
        {"noext", 18446744073709551615ull, 23, "no_18446744073709551615"},
    };
    for (const Case& c : cases) {
        const NameParts parts = split_extension(c.name);
        // The split must be lossless: stem followed by extension reproduces the input exactly.
        EXPECT_EQ(std::string(parts.stem) + std::string(parts.extension), c.name);
        EXPECT_EQ(numbered_name(parts.stem, parts.extension, c.number, c.max_bytes), c.expected) << c.name;
    }
}

TEST(Names, RawFieldEncodeAndDecode) {
    // A 23-byte name fits with its NUL at index 23. A 30-byte name is cut to 23 so that the last
    // byte stays NUL.
    const std::string name23(23, 'n');
    EXPECT_EQ(encode_raw_filename(name23), field(name23));
    EXPECT_EQ(encode_raw_filename(std::string(30, 'x')), field(std::string(23, 'x')));
    EXPECT_EQ(encode_raw_filename("a.dff"), field("a.dff"));

    struct Case {
        std::array<char, 24> raw;
        std::string text;
        bool terminated, trailing, ascii;
    };
    // Text stops at the first NUL; with no NUL in all 24 bytes, terminated is false and the text
    // is the full 24 bytes. Trailing bytes means a non-NUL byte after the terminator, as in
    // "abc\0x". A byte of 0x80 or above clears all_ascii.
    const Case cases[] = {
        {field(std::string(24, 'z')), std::string(24, 'z'), false, false, true},
        {field(std::string("abc\0x", 5)), "abc", true, true, true},
        {field(""), "", true, false, true},
        {field(std::string("\0\0\0q", 4)), "", true, true, true},
        {field(std::string(23, 'k')), std::string(23, 'k'), true, false, true},  // NUL at 23, nothing after it
        {field("\xC3\x84.dff"), "\xC3\x84.dff", true, false, false},
    };
    for (const Case& c : cases) {
        const DecodedName d = decode_raw_filename(c.raw);
        EXPECT_EQ(d.text, c.text);
        EXPECT_EQ(d.terminated, c.terminated) << c.text;
        EXPECT_EQ(d.has_trailing_bytes, c.trailing) << c.text;
        EXPECT_EQ(d.all_ascii, c.ascii) << c.text;
    }
}

TEST(Names, ReservedDeviceNames) {
    // Matching ignores case, looks only at the part before the first dot and ignores trailing
    // spaces there. It refuses COM/LPT numbers outside 1–9, leading spaces or dots, and any
    // near-miss of CONIN$ or CONOUT$.
    for (const char* name : {"con", "Con.txd", "nul.dff.bak", "LPT3 .dat", "com9", "PRN", "aux  ", "conin$",
                             "CONIN$.dat", "conout$", "ConOut$ .txd.bak"}) {
        EXPECT_TRUE(is_windows_reserved_filename(name)) << name;
    }
    for (const char* name : {"", "COM0", "LPT0", "CONX", " CON", "auxiliary.dff", "COM10", ".con", "   ", "conin",
                             "conin$$", "conout", "conouts", "xconin$", "con$"}) {
        EXPECT_FALSE(is_windows_reserved_filename(name)) << name;
    }
}

TEST(Names, ValidationRulesInOrder) {
    const std::string kEdge = "Filename cannot start/end with whitespace or end with a dot.";
    const std::string kControl = "Filename contains control characters.";
    const std::string kForbidden = "Filename contains path or Windows-forbidden characters.";
    const std::string kNonAscii = "Filename contains non-ASCII characters (VER2 requires 7-bit ASCII).";
    struct Case {
        std::string name;
        bool ok, ascii_ok, windows_ok;
        std::string message;
    };
    // Rules run in a fixed order: empty, over 23 bytes, "." or "..", edge whitespace or trailing
    // dot, control bytes, a byte scan, then reserved names. In the scan the first offending byte
    // picks non-ASCII or forbidden. The 24 '|' row shows length is reported first with both flags
    // still true.
    const Case cases[] = {
        {"", false, true, true, "Filename cannot be empty."},
        {std::string(24, '|'), false, true, true, "Filename exceeds 23-byte VER2 null-terminated limit."},
        {".", false, true, false, "Filename cannot be '.' or '..'."},
        {"..", false, true, false, "Filename cannot be '.' or '..'."},
        {"a.", false, true, false, kEdge},
        {" a", false, true, false, kEdge},
        {"a ", false, true, false, kEdge},
        {"a\tb", false, true, true, kControl},
        {"a\x7f", false, true, true, kControl},
        {"\xC3\xA4|.dff", false, false, true, kNonAscii},
        {"a|\xC3\xA4", false, true, false, kForbidden},  // first offending byte decides
        {"a|b", false, true, false, kForbidden},
        {"aux.dff", false, true, false, "Filename matches a reserved Windows device name."},
        {"conin$.dat", false, true, false, "Filename matches a reserved Windows device name."},
        {"com0.dff", true, true, true, ""},
        {"auxiliary.dff", true, true, true, ""},
        {std::string(23, 'a'), true, true, true, ""},
    };
    for (const Case& c : cases) {
        const FilenameValidation v = validate_entry_filename(c.name);
        EXPECT_EQ(v.ok, c.ok) << c.name;
        EXPECT_EQ(v.ascii_ok, c.ascii_ok) << c.name;
        EXPECT_EQ(v.windows_ok, c.windows_ok) << c.name;
        EXPECT_EQ(v.message, c.message) << c.name;
    }
    // Each of the nine forbidden characters is checked alone between ordinary letters.
    for (const char ch : std::string("\"*/:<>?\\|")) {
        EXPECT_EQ(validate_entry_filename(std::string("a") + ch + "b").message, kForbidden) << ch;
    }
}

}  // namespace
}  // namespace zedireve::core
