/*
 * Exercises ImgCompare::compare on VER2 IMG archives built on disk with RawImg and write_raw_img.
 * It checks that the result holds one classified row per case-folded entry name: first in Archive
 * A's directory order, then names found only in B. The fixture's two archives are laid out so that
 * every CompareDiffKind and every ambiguity reason appears. The exact detail strings fix which
 * reason wins when several apply. Further tests cover progress and cancellation through
 * CompareOptions, whole-archive read failures, the label table, hashing that stays on the files
 * whose directories were read, and one digest per shared extent.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/BinaryIO.h"
#include "core/ImgCompare.h"
#include "fs/Sha256.h"
#include "support/NamedPipe.h"
#include "support/RawImgWriter.h"

namespace zedireve::core {
namespace {
namespace stdfs = std::filesystem;
using test::Bytes;
using test::pattern_bytes;
using test::RawImg;

// Sector size in bytes. Offsets and sizes given to RawImg are in these units, so an entry at
// sector 3 starts at byte 6144.
constexpr std::uint64_t S = 2048;
using K = CompareDiffKind;

// Detail texts expected on more than one row; the comparison's strings must match them character
// for character.
const char* const kUnchanged = "Identical payload and metadata.";
const char* const kMetadata = "Identical payload SHA-256; directory metadata or filename case differs.";
const char* const kUnreadable = "One or both payloads are out-of-bounds or unreadable.";

// Hashes `bytes` zero-padded to a whole number of sectors, which is what compare digests for an
// entry. For example, 3000 bytes over 2 sectors hash as 4096 bytes, the last 1096 of them zero.
std::string sha_of(Bytes bytes, std::uint64_t sectors) {
    bytes.resize(sectors * S, 0);
    return fs::Sha256::hash_bytes_hex(bytes);
}

class ImgCompareTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Byte 4000 lies past p3000's 3000 bytes but inside the second sector (which ends at
        // 4096), so tail.dff spans 2 sectors in both archives yet hashes differently.
        const Bytes tail_b = [&] {
            Bytes b = p3000;
            b.resize(2 * S, 0);
            b[4000] = 1;  // same content, different bytes after it in the last sector
            return b;
        }();
        // Archive A holds 13 directory records. DUP.dff/dup.dff and dupa.dff/DUPA.DFF each fold to
        // one name, and DUPA.DFF reuses dupa.dff's sector 19. The two meta.txd records differ in
        // their directory fields while payload() gives both the same 4-sector bytes.
        a.entry("same.dff", 1, p3000)
            .entry("CASE.DFF", 3, p3000)
            .record("meta.txd", 5, 4, 0).payload(5, pattern_bytes(4 * S, 5))
            .entry("size.dff", 9, pattern_bytes(3 * S, 6))
            .entry("tail.dff", 12, p3000)
            .entry("gone.dff", 14, pattern_bytes(S, 7))
            .entry("DUP.dff", 15, pattern_bytes(S, 8))
            .entry("dup.dff", 16, pattern_bytes(S, 9))
            .entry("oob.dff", 17, pattern_bytes(S, 10))
            .entry("", 18, pattern_bytes(S, 11))
            .entry("dupa.dff", 19, pattern_bytes(S, 12))
            .record("DUPA.DFF", 19, 1)
            .record("zero.dff", 20, 0);  // zero sectors exactly at the end of the file
        // Archive B's data ends near sector 18, so dup.dff, oob.dff, onlyb.dff and zero.dff point
        // far past the file's end. case.dff differs from A's CASE.DFF only in case.
        b.entry("new.dff", 1, pattern_bytes(S, 13))
            .entry("same.dff", 2, p3000)  // moved
            .entry("case.dff", 4, p3000)
            .record("meta.txd", 6, 2, 4).payload(6, pattern_bytes(4 * S, 5))
            .entry("size.dff", 10, pattern_bytes(4 * S, 6))
            .entry("tail.dff", 14, tail_b)
            .record("dup.dff", 500, 1)
            .record("oob.dff", 500, 2)
            .entry("", 16, pattern_bytes(2 * S, 11))
            .record("onlyb.dff", 600, 1)
            .record("zero.dff", 1000, 0);  // zero sectors beyond the end
        test::write_raw_img(scratch / "a.img", a);
        test::write_raw_img(scratch / "b.img", b);
    }

    test::ScratchDir scratch;
    // Initialized in the constructor, so it is ready when SetUp reads it. Three A entries and two
    // B entries share its padded digest.
    const Bytes p3000 = pattern_bytes(3000, 1);
    RawImg a;
    RawImg b;
};

TEST_F(ImgCompareTest, OneClassifiedRowPerNameInComparisonOrder) {
    const auto r = ImgCompare::compare(scratch / "a.img", scratch / "b.img", {});
    ASSERT_TRUE(r.is_ok());
    const ArchiveComparisonResult& c = *r.value;
    EXPECT_EQ(c.archive_a, scratch / "a.img");
    EXPECT_EQ(c.archive_a_size_bytes, test::raw_img_size(a));
    EXPECT_EQ(c.archive_b_size_bytes, test::raw_img_size(b));
    // These count directory records, not rows: the two folded pairs in A make 13 records but 11
    // names.
    EXPECT_EQ(c.archive_a_entries, 13u);
    EXPECT_EQ(c.archive_b_entries, 11u);
    EXPECT_FALSE(c.canceled);

    struct Row { std::string name; K kind; std::string detail; };
    // The list pins precedence: a duplicate in one archive outranks absence from the other, so
    // dupa.dff is Ambiguous rather than Removed. Yet onlyb.dff, though unreadable, stays Added.
    const Row expected[] = {
        {"same.dff", K::Unchanged, kUnchanged},
        {"case.dff", K::MetadataDiff, kMetadata},
        {"meta.txd", K::MetadataDiff, kMetadata},
        {"size.dff", K::Modified, "Payload size and content differ."},
        {"tail.dff", K::Modified, "Same sector size, different SHA-256 payload."},
        {"gone.dff", K::Removed, "Present only in Archive A."},
        {"dup.dff", K::Ambiguous, "Duplicate entry names make 1-to-1 comparison ambiguous."},  // ahead of unreadable
        {"oob.dff", K::Ambiguous, kUnreadable},  // ahead of the size difference
        {"", K::Ambiguous, "Empty entry name."},   // ahead of the size difference
        {"dupa.dff", K::Ambiguous, "Duplicate entries exist in Archive A."},
        {"zero.dff", K::Ambiguous, kUnreadable},
        {"new.dff", K::Added, "Present only in Archive B."},
        {"onlyb.dff", K::Added, "Present only in Archive B."},
    };
    ASSERT_EQ(c.entries.size(), std::size(expected));
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
        EXPECT_EQ(c.entries[i].name, expected[i].name) << i;
        EXPECT_EQ(c.entries[i].status, expected[i].kind) << expected[i].name;
        EXPECT_EQ(c.entries[i].detail, expected[i].detail) << expected[i].name;
    }
    // 1 + 2 + 1 + 2 + 2 + 5 = 13: each row is counted once, in its kind's total.
    EXPECT_EQ(c.unchanged, 1u);
    EXPECT_EQ(c.added, 2u);
    EXPECT_EQ(c.removed, 1u);
    EXPECT_EQ(c.modified, 2u);
    EXPECT_EQ(c.metadata_diff, 2u);
    EXPECT_EQ(c.ambiguous, 5u);

    // same.dff moved from sector 1 to sector 2 yet is Unchanged: rows match by name, and the
    // digest covers the 2 padded sectors. b.index 1 is its position in B's directory.
    const CompareEntryResult& same = c.entries[0];
    EXPECT_EQ(same.a.offset_sectors, 1u);
    EXPECT_EQ(same.b.offset_sectors, 2u);
    EXPECT_EQ(same.a.sha256, sha_of(p3000, 2));
    EXPECT_EQ(same.b.sha256, same.a.sha256);
    EXPECT_EQ(same.b.index, 1u);

    const CompareEntryResult& casing = c.entries[1];
    EXPECT_EQ(casing.a.name, "CASE.DFF");
    EXPECT_EQ(casing.b.name, "case.dff");

    const CompareEntryResult& tail = c.entries[4];
    EXPECT_EQ(tail.a.size_bytes, 2 * S);
    EXPECT_NE(tail.a.sha256, tail.b.sha256);

    // The row's A side shows the first record of the duplicate pair, at directory index 6, with
    // its own case.
    const CompareEntryResult& dup = c.entries[6];
    EXPECT_EQ(dup.a.name, "DUP.dff");
    EXPECT_EQ(dup.a.index, 6u);
    EXPECT_TRUE(dup.a.is_duplicate);
    EXPECT_FALSE(dup.b.is_duplicate);

    // An out-of-bounds side keeps its directory size (2 sectors, 4096 bytes) but is given no
    // digest.
    const CompareEntryResult& oob = c.entries[7];
    EXPECT_TRUE(oob.a.readable);
    EXPECT_FALSE(oob.b.readable);
    EXPECT_TRUE(oob.b.sha256.empty());
    EXPECT_EQ(oob.b.size_bytes, 2 * S);

    // Zero sectors exactly at the file's end read as an empty payload with the SHA-256 of no
    // bytes. The same size at sector 1000 is unreadable.
    const CompareEntryResult& zero = c.entries[10];
    EXPECT_TRUE(zero.a.readable);
    EXPECT_EQ(zero.a.sha256, fs::Sha256::hash_bytes_hex({}));
    EXPECT_FALSE(zero.b.readable);

    // A B-only row leaves A's side not present, with an empty name.
    const CompareEntryResult& onlyb = c.entries[12];
    EXPECT_FALSE(onlyb.a.present);
    EXPECT_TRUE(onlyb.a.name.empty());
    EXPECT_TRUE(onlyb.b.present);
    EXPECT_FALSE(onlyb.b.readable);
    EXPECT_TRUE(onlyb.b.sha256.empty());
}

TEST_F(ImgCompareTest, SingleSideAmbiguitiesNameTheirArchive) {
    RawImg p;
    // p holds an empty name, and d.dff with D.DFF reusing its sector 2. Both are ambiguities that
    // exist in one archive only.
    p.entry("", 1, pattern_bytes(S, 1)).entry("d.dff", 2, pattern_bytes(S, 2)).record("D.DFF", 2, 1);
    RawImg q;
    q.entry("z.dff", 1, pattern_bytes(S, 3));
    test::write_raw_img(scratch / "p.img", p);
    test::write_raw_img(scratch / "q.img", q);
    const auto pq = ImgCompare::compare(scratch / "p.img", scratch / "q.img", {});
    const auto qp = ImgCompare::compare(scratch / "q.img", scratch / "p.img", {});
    ASSERT_TRUE(pq.is_ok() && qp.is_ok());
    ASSERT_EQ(pq.value->entries.size(), 3u);
    ASSERT_EQ(qp.value->entries.size(), 3u);
    // An empty name on one side only gets "in Archive A" added, unlike the fixture's row, where
    // both archives had one.
    EXPECT_EQ(pq.value->entries[0].detail, "Empty entry name in Archive A.");
    EXPECT_EQ(pq.value->entries[1].detail, "Duplicate entries exist in Archive A.");
    EXPECT_EQ(pq.value->entries[1].name, "d.dff");
    EXPECT_EQ(pq.value->entries[2].status, K::Added);
    EXPECT_EQ(qp.value->entries[0].status, K::Removed);
    EXPECT_EQ(qp.value->entries[1].detail, "Empty entry name in Archive B.");
    EXPECT_EQ(qp.value->entries[2].detail, "Duplicate entries exist in Archive B.");
    EXPECT_EQ(qp.value->ambiguous, 2u);
}

// Comparing a file with itself folds 13 records to 11 names. The result is 8 Unchanged rows,
// zero.dff among them since it is readable at the end on both sides. The other 3 (dup.dff, the
// empty name, dupa.dff) stay Ambiguous even against themselves.
TEST_F(ImgCompareTest, SelfComparisonIsUnchangedExceptAmbiguousNames) {
    const auto r = ImgCompare::compare(scratch / "a.img", scratch / "a.img", {});
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(r.value->unchanged, 8u);
    EXPECT_EQ(r.value->ambiguous, 3u);
    EXPECT_EQ(r.value->entries.size(), 11u);
}

TEST_F(ImgCompareTest, ProgressAndCancellation) {
    RawImg many;
    // 130 records, all at sector 0 with zero sectors, so every row is an empty readable payload
    // and Unchanged.
    for (int i = 0; i < 130; ++i) many.record("e" + std::to_string(i) + ".dff", 0, 0);
    test::write_raw_img(scratch / "m.img", many);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    std::atomic<bool> cancel{false};
    CompareOptions options;
    options.progress = [&](std::uint64_t current, std::uint64_t total, std::string_view) {
        calls.emplace_back(current, total);
    };
    options.cancel_flag = &cancel;
    auto r = ImgCompare::compare(scratch / "m.img", scratch / "m.img", options);
    ASSERT_TRUE(r.is_ok());
    // Progress fires on the first row, then every 64 rows (65, 129), and on the last, always with
    // the total of 130.
    EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 130}, {65, 130}, {129, 130}, {130, 130}}));
    EXPECT_EQ(r.value->unchanged, 130u);

    calls.clear();
    // Setting the flag during the first report stops the run after that row. The row already
    // compared stays in the result, which is still a success with canceled set.
    options.progress = [&](std::uint64_t current, std::uint64_t, std::string_view) {
        calls.emplace_back(current, 0);
        cancel = true;
    };
    r = ImgCompare::compare(scratch / "m.img", scratch / "m.img", options);
    ASSERT_TRUE(r.is_ok());
    EXPECT_TRUE(r.value->canceled);
    EXPECT_EQ(r.value->entries.size(), 1u);
    EXPECT_EQ(r.value->unchanged, 1u);

    calls.clear();
    // With the flag set before the call, no row is compared and progress is never called.
    r = ImgCompare::compare(scratch / "m.img", scratch / "m.img", options);  // flag already set
    ASSERT_TRUE(r.is_ok());
    EXPECT_TRUE(r.value->canceled);
    EXPECT_TRUE(r.value->entries.empty());
    EXPECT_TRUE(calls.empty());

    // cancel is cleared first, so canceled would read true only if the flag-setting callback ran.
    // An empty archive gives no rows and no call.
    RawImg empty;
    test::write_raw_img(scratch / "e.img", empty);
    cancel = false;
    r = ImgCompare::compare(scratch / "e.img", scratch / "e.img", options);
    ASSERT_TRUE(r.is_ok());
    EXPECT_TRUE(r.value->entries.empty());
    EXPECT_FALSE(r.value->canceled);
    EXPECT_TRUE(calls.empty());
}

// Each failure names its archive. A is checked first, so tiny.img with a missing B reports only A.
// A format failure has an empty detail, while a read failure carries the reader's text with the
// path.
TEST_F(ImgCompareTest, WholeArchiveFailures) {
    RawImg tiny;
    tiny.file_size = 5;
    test::write_raw_img(scratch / "tiny.img", tiny);
    RawImg ver3;
    // Any magic other than VER2 is refused the same way as the short file.
    ver3.magic = {'V', 'E', 'R', '3'};
    test::write_raw_img(scratch / "ver3.img", ver3);
    const stdfs::path good = scratch / "a.img";
    const stdfs::path missing = scratch / "missing.img";
    struct Case { stdfs::path a; stdfs::path b; std::string message; std::string detail; };
    // The reader's failure, with the file it names.
    const std::string missing_text = "Archive file does not exist: " + fs::path_to_utf8(missing);
    std::vector<Case> cases = {
        {missing, good, "Failed to read Archive A.", missing_text},
        {scratch / "tiny.img", missing, "Archive A is not a valid VER2 IMG archive.", ""},
        {good, missing, "Failed to read Archive B.", missing_text},
        {good, scratch / "ver3.img", "Archive B is not a valid VER2 IMG archive.", ""},
        {scratch.path, good, "Failed to read Archive A.", "Not a regular file: " + fs::path_to_utf8(scratch.path)},
    };
    // A pipe and a device, which a read would wait on or never end.
    if (test::kNamedPipesAvailable && test::make_named_pipe(scratch / "pipe.img"))
        cases.push_back({good, scratch / "pipe.img", "Failed to read Archive B.",
                         "Not a regular file: " + fs::path_to_utf8(scratch / "pipe.img")});
#ifndef _WIN32
    cases.push_back({good, "/dev/zero", "Failed to read Archive B.", "Not a regular file: /dev/zero"});
#endif
    // A failed compare carries no value, only the error's message and detail.
    for (const Case& c : cases) {
        const auto r = ImgCompare::compare(c.a, c.b, {});
        ASSERT_FALSE(r.is_ok()) << c.message;
        EXPECT_FALSE(r.value.has_value());
        EXPECT_EQ(r.error->message, c.message);
        EXPECT_EQ(r.error->detail, c.detail);
    }
}

// Kinds 0 to 5 have labels; any other value cast to the enum, such as 6 or 255, gives "Unknown".
TEST(CompareDiffLabel, NamesEveryKind) {
    const std::pair<int, const char*> cases[] = {{0, "Unchanged"}, {1, "Added"}, {2, "Removed"},   {3, "Modified"},
                                                 {4, "Metadata Diff"}, {5, "Ambiguous"}, {6, "Unknown"}, {255, "Unknown"}};
    for (const auto& [value, label] : cases) {
        EXPECT_STREQ(compare_diff_label(static_cast<CompareDiffKind>(value)), label) << value;
    }
}

// Archive A replaced (a rename, as a rebuild does) by the same entries in
// another layout once both directories are read: the payloads are hashed
// in the file the directory came from, so no row reads as changed.
TEST(ImgCompare, AnArchiveReplacedAfterItsDirectoryIsReadIsNotMixed) {
    test::ScratchDir dir;
    const Bytes x = pattern_bytes(2 * S, 31), y = pattern_bytes(S, 32), z = pattern_bytes(3 * S, 33);
    const RawImg first = RawImg().entry("x.dff", 1, x).entry("y.txd", 3, y).entry("z.col", 4, z);
    // moved holds the same three payloads at other sectors. Reading A's old offsets in the new
    // file would give other bytes and Modified rows.
    const RawImg moved = RawImg().entry("z.col", 1, z).entry("x.dff", 4, x).entry("y.txd", 6, y);
    test::write_raw_img(dir / "a.img", first);
    test::write_raw_img(dir / "b.img", first);
    test::write_raw_img(dir / "moved.img", moved);
    bool replaced = false;
    std::error_code refused;
    CompareOptions options;
    // Called once both directories are in memory and before any payload is hashed, so the rename
    // changes what a.img names just at that point.
    options.directories_read = [&] {
        std::filesystem::rename(dir / "moved.img", dir / "a.img", refused);
        replaced = !refused;
    };
    const auto r = ImgCompare::compare(dir / "a.img", dir / "b.img", options);
    ASSERT_TRUE(r.is_ok()) << r.error->message;
    // The result is asserted before the skip, so a failed compare still shows even where the
    // rename was refused.
    if (refused) GTEST_SKIP() << "no rename over the open archive here (Windows): " << refused.message();
    EXPECT_TRUE(replaced);
    ASSERT_EQ(r.value->entries.size(), 3u);
    for (const CompareEntryResult& row : r.value->entries) {
        EXPECT_EQ(row.status, K::Unchanged) << row.name << ": " << row.detail;
        EXPECT_EQ(row.a.offset_sectors, row.b.offset_sectors) << row.name;  // A's first layout throughout
    }
    EXPECT_EQ(r.value->unchanged, 3u);
}

// Entries sharing one extent are hashed once per archive and run: the bytes
// are changed on disk after the first row, and the later rows still carry the
// first digest. Rows and counts are those of separate hashing.
TEST(ImgCompare, SharedExtentIsHashedOncePerRun) {
    // x2.dff and x3.dff point at x1.dff's sectors 1 to 2. past.dff at sector 9 lies beyond each
    // file, which ends at sector 3.
    test::ScratchDir dir;
    const Bytes shared = pattern_bytes(2 * S, 21);
    RawImg a;
    a.entry("x1.dff", 1, shared).record("x2.dff", 1, 2).record("x3.dff", 1, 2).record("past.dff", 9, 1);
    test::write_raw_img(dir / "a.img", a);
    RawImg b;
    b.entry("x1.dff", 1, shared).record("x2.dff", 1, 2).record("x3.dff", 1, 2).record("past.dff", 9, 1);
    test::write_raw_img(dir / "b.img", b);

    CompareOptions options;
    // On the first report, after x1.dff's row, the byte at offset S (the first byte of the shared
    // extent) in a.img is overwritten. Rows 2 and 3 reuse the digest already taken, so they still
    // match B.
    options.progress = [&](std::uint64_t current, std::uint64_t, std::string_view) {
        if (current != 1) return;
        std::fstream f(dir / "a.img", std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(static_cast<std::streamoff>(S));
        f.put('\x00');
    };
    const auto r = ImgCompare::compare(dir / "a.img", dir / "b.img", options);
    ASSERT_TRUE(r.is_ok());
    ASSERT_EQ(r.value->entries.size(), 4u);
    const std::string digest = fs::Sha256::hash_bytes_hex(shared);
    for (std::size_t i = 0; i < 3; ++i) {
        const CompareEntryResult& row = r.value->entries[i];
        EXPECT_EQ(row.status, K::Unchanged) << row.name;
        EXPECT_EQ(row.a.sha256, digest) << row.name;
        EXPECT_EQ(row.b.sha256, digest) << row.name;
    }
    const CompareEntryResult& past = r.value->entries[3];  // the same unreadable range on both sides
    // Unlike onlyb.dff, a side unreadable in both archives makes the row Ambiguous, even though
    // both directories name the same range.
    EXPECT_EQ(past.status, K::Ambiguous);
    EXPECT_FALSE(past.a.readable);
    EXPECT_TRUE(past.a.sha256.empty());
    EXPECT_EQ(r.value->unchanged, 3u);
    EXPECT_EQ(r.value->ambiguous, 1u);
}

}  // namespace
}  // namespace zedireve::core
