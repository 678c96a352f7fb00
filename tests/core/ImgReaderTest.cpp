/*
 * Checks ImgReader::read against archives that the test writer builds byte by byte in a scratch
 * folder. The cases cover files too short for the header, a header with no records or a foreign
 * signature, directories cut off inside a record, thousands of records with odd name fields, and
 * paths that cannot be opened. Each case writes a RawImg, reads it back through read_ok, and
 * compares the parsed fields, the entry list and the kept directory_bytes with the file's own
 * leading bytes. Failures are checked on the error message and on the detail string.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/ImgReader.h"
#include "support/RawImgWriter.h"

namespace zedireve::core {
namespace {

using test::RawImg;
using test::ScratchDir;

// Fails the test when the result is not ok, printing the error message if there is one. It still
// returns a default ImgArchiveData, so the caller's checks go on and report what differs instead
// of dereferencing an empty value.
ImgArchiveData read_ok(const std::filesystem::path& path) {
    fs::Result<ImgArchiveData> r = ImgReader::read(path);
    EXPECT_TRUE(r.is_ok()) << (r.error ? r.error->message : "");
    return r.value.value_or(ImgArchiveData{});
}

// The file's first `n` bytes: what the reader keeps of what it parsed.
test::Bytes first_bytes(const std::filesystem::path& path, std::size_t n) {
    test::Bytes bytes = test::read_file_bytes(path);
    // A file shorter than n gives all of its bytes: for a 3-byte file and n = 8 the result is
    // those 3 bytes, which is what the reader should keep of a short header.
    bytes.resize(std::min(n, bytes.size()));
    return bytes;
}

TEST(ImgReader, ShortFilesFillMagicInPlace) {
    ScratchDir dir;
    struct Case {
        std::uint64_t size;
        std::uint32_t magic;
    };
    // Sizes below and inside the 8-byte header. Size 0 gives magic 0, and size 3 fills only the
    // three low bytes of the magic, leaving the top byte zero. Sizes 6 and 7 give the whole
    // four-byte magic, but the count is still incomplete.
    const Case cases[] = {{0, 0}, {3, 0x00524556}, {6, 0x32524556}, {7, 0x32524556}};
    for (const Case& c : cases) {
        RawImg img;
        // Every byte of the count is nonzero, so a partly read count would show; with an
        // incomplete header the reader must report 0.
        img.declared_count = 0x01010101;
        img.file_size = c.size;
        test::write_raw_img(dir / "short.img", img);
        const ImgArchiveData d = read_ok(dir / "short.img");
        EXPECT_EQ(d.file_size_bytes, c.size);
        EXPECT_EQ(d.magic, c.magic) << c.size;
        EXPECT_EQ(d.declared_entry_count, 0u);
        EXPECT_FALSE(d.header_complete);
        EXPECT_FALSE(d.directory_truncated);
        EXPECT_TRUE(d.entries.empty());
        EXPECT_EQ(d.path, dir / "short.img");
        // The reader keeps at most the 8 header bytes, and fewer here, exactly as they lie in the
        // file.
        EXPECT_EQ(d.directory_bytes, first_bytes(dir / "short.img", 8));
    }
}

TEST(ImgReader, HeaderOnlyAndForeignSignature) {
    ScratchDir dir;
    RawImg empty;
    empty.file_size = 8;
    // Eight bytes and no records: the default signature and a zero count make a complete, empty
    // directory.
    test::write_raw_img(dir / "e.img", empty);
    ImgArchiveData d = read_ok(dir / "e.img");
    EXPECT_TRUE(d.header_complete);
    EXPECT_EQ(d.magic, kVer2Magic);
    EXPECT_FALSE(d.directory_truncated);
    EXPECT_TRUE(d.entries.empty());

    RawImg foreign;
    foreign.magic = {'V', 'E', 'R', '1'};
    foreign.entry("a.dff", 1, test::pattern_bytes(100, 1)).entry("b.dff", 2, test::pattern_bytes(100, 2));
    test::write_raw_img(dir / "f.img", foreign);
    d = read_ok(dir / "f.img");
    EXPECT_TRUE(d.header_complete);
    EXPECT_EQ(d.magic, 0x31524556u);
    EXPECT_EQ(d.declared_entry_count, 2u);
    EXPECT_FALSE(d.directory_truncated);
    // Under a foreign signature the count is still reported, but no record is parsed and only the
    // 8 header bytes are kept.
    EXPECT_TRUE(d.entries.empty());
    EXPECT_EQ(d.directory_bytes, first_bytes(dir / "f.img", 8));
}

TEST(ImgReader, DirectoryCutShortKeepsWholeRecords) {
    ScratchDir dir;
    struct Case {
        std::uint32_t declared;
        std::size_t records;
        std::uint64_t size;
        std::size_t expected;
    };
    // The size 8 + 2 * 32 + 10 = 82 holds two whole 32-byte records and ten bytes of a third, so
    // two entries are kept. A 20-byte file holds no whole record after its header, whatever the
    // count says.
    const Case cases[] = {
        {5, 5, 8 + 2 * 32 + 10, 2},  // two whole records and ten bytes of a third
        {1, 1, 20, 0},
        {0xFFFFFFFFu, 0, 20, 0},  // an absurd count sizes nothing
    };
    for (const Case& c : cases) {
        RawImg img;
        img.declared_count = c.declared;
        for (std::size_t i = 0; i < c.records; ++i) img.record("e" + std::to_string(i) + ".dff", 1, 1);
        img.file_size = c.size;
        test::write_raw_img(dir / "t.img", img);
        const ImgArchiveData d = read_ok(dir / "t.img");
        EXPECT_EQ(d.declared_entry_count, c.declared);
        EXPECT_TRUE(d.directory_truncated);
        ASSERT_EQ(d.entries.size(), c.expected);
        for (std::size_t i = 0; i < c.expected; ++i) EXPECT_EQ(d.entries[i].name, "e" + std::to_string(i) + ".dff");
        EXPECT_EQ(d.directory_bytes, first_bytes(dir / "t.img", 8 + 32 * c.expected));  // no part of a record
    }
}

TEST(ImgReader, RecordsAcrossBatchesInFileOrder) {
    ScratchDir dir;
    RawImg img;
    // 2,502 records make a directory of 8 + 32 * 2502 = 80,072 bytes. Offset, both sizes and name
    // all vary with i, so a record that is shifted or taken from the wrong place is caught.
    for (std::uint32_t i = 0; i < 2500; ++i) {
        img.record("n" + std::to_string(i) + (i % 2 ? ".TXD" : ".dff"), 100000 + i, static_cast<std::uint16_t>(i),
                   static_cast<std::uint16_t>(i * 3));
    }
    // A 24-character name fills the whole field with no NUL; all 24 characters must be kept, and
    // the entry is flagged unterminated.
    img.record(test::raw_name_field(std::string(24, 'Q')), 7, 1);
    // A NUL after "ab" is followed by a nonzero byte: the name stops at the NUL, but raw_name
    // keeps the whole field, z included.
    img.record(test::raw_name_field(std::string("ab\0z", 4)), 8, 1);
    test::write_raw_img(dir / "big.img", img);
    const ImgArchiveData d = read_ok(dir / "big.img");
    ASSERT_EQ(d.entries.size(), 2502u);
    EXPECT_FALSE(d.directory_truncated);
    EXPECT_EQ(d.directory_bytes, first_bytes(dir / "big.img", 8 + 32 * 2502));
    for (std::uint32_t i = 0; i < 2500; ++i) {
        const ImgEntry& e = d.entries[i];
        ASSERT_EQ(e.index, i);
        ASSERT_EQ(e.offset_sectors, 100000 + i);
        ASSERT_EQ(e.streaming_size, static_cast<std::uint16_t>(i));
        ASSERT_EQ(e.archive_size, static_cast<std::uint16_t>(i * 3));
        ASSERT_EQ(e.name, "n" + std::to_string(i) + (i % 2 ? ".TXD" : ".dff"));
    }
    // The extension is lower-cased from ".TXD", and the category follows the lower-cased form.
    EXPECT_EQ(d.entries[1].extension, ".txd");
    EXPECT_EQ(d.entries[1].category, FileCategory::Txd);
    EXPECT_EQ(d.entries[0].raw_name, test::raw_name_field("n0.dff"));

    const ImgEntry& unterminated = d.entries[2500];
    EXPECT_EQ(unterminated.name, std::string(24, 'Q'));
    EXPECT_FALSE(unterminated.name_terminated);
    // A name made only of Q's has no extension, which gives category Other.
    EXPECT_EQ(unterminated.category, FileCategory::Other);
    const ImgEntry& trailing = d.entries[2501];
    EXPECT_EQ(trailing.name, "ab");
    EXPECT_TRUE(trailing.name_terminated);
    EXPECT_TRUE(trailing.name_has_trailing_bytes);
    EXPECT_EQ(trailing.raw_name, test::raw_name_field(std::string("ab\0z", 4)));
}

// Only a name that leads nowhere is a missing archive; any other failure to
// reach the file names the system's reason beside the path.
TEST(ImgReader, PathFailures) {
    ScratchDir dir;
    test::write_file_bytes(dir / "file", {1, 2, 3});
    struct Case {
        std::filesystem::path path;
        const char* message;
        std::string reason;  // after the path and ": "; empty: the path alone
    };
    // A missing file, a missing folder and a path through a regular file all count as a missing
    // archive, with the bare path as detail. The scratch folder itself exists but is not a regular
    // file.
    std::vector<Case> cases = {
        {dir / "nope.img", "Archive file does not exist.", ""},
        {dir / "no_folder" / "a.img", "Archive file does not exist.", ""},
        {dir / "file" / "a.img", "Archive file does not exist.", ""},  // ENOTDIR
        {dir.path, "Not a regular file.", ""},
    };
#ifndef _WIN32  // the Windows build's std::filesystem cannot make links
    // Two links that point at each other make the lookup fail with a loop error rather than a
    // missing file, so the reader reports an access failure with the system's code and text.
    std::filesystem::create_symlink(dir / "loop_b", dir / "loop_a");
    std::filesystem::create_symlink(dir / "loop_a", dir / "loop_b");
    const char* no_access = "Failed to access archive file.";
    cases.push_back({dir / "loop_a", no_access, "System error 40: Too many levels of symbolic links"});
    // A 300-character name component is too long for the system, another failure that is not
    // reported as a missing file.
    cases.push_back({dir / std::string(300, 'n'), no_access, "System error 36: File name too long"});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        fs::Result<ImgArchiveData> r = ImgReader::read(c.path);
        ASSERT_TRUE(r.error);
        EXPECT_FALSE(r.value);
        EXPECT_EQ(r.error->message, c.message);
        // The detail is the path alone, or the path followed by ": " and the system's reason.
        EXPECT_EQ(r.error->detail, c.reason.empty() ? c.path.string() : c.path.string() + ": " + c.reason);
    }
}

}  // namespace
}  // namespace zedireve::core
