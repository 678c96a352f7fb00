/*
 * Checks ImgValidator::validate on archives that the test writer builds and ImgReader reads back,
 * or on ImgArchiveData built in memory. Each test compares the full ordered list of diagnostics,
 * with code, severity, entry index, message and entry name, against a list of Want values. It also
 * checks the report's counters and layout figures: directory size, data start, wasted gap bytes
 * and fragmentation. A bad header ends validation with a single finding. Otherwise the entries are
 * checked in index order, and overlaps are reported after them. The optional payload pass reads
 * the file again, reports progress for each entry and stops when the cancel flag is set.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "core/ImgValidator.h"
#include "support/RawImgWriter.h"

namespace zedireve::core {
namespace {

using test::RawImg;
using test::ScratchDir;
using Sev = DiagnosticSeverity;
using Code = DiagnosticCode;

constexpr std::uint64_t S = 2048;  // one sector

// An empty index marks a finding about the whole archive rather than one entry.
struct Want {
    Code code;
    Sev severity;
    std::optional<std::uint32_t> index;
    std::string message;
};

// Like read_ok in the reader tests: it fails the test on an error result but still returns a
// default value, so the checks that follow run.
ImgArchiveData read_file(const std::filesystem::path& path) {
    fs::Result<ImgArchiveData> r = ImgReader::read(path);
    EXPECT_TRUE(r.is_ok());
    return r.value.value_or(ImgArchiveData{});
}

ImgArchiveData write_and_read(const std::filesystem::path& path, const RawImg& img) {
    test::write_raw_img(path, img);
    return read_file(path);
}

// Compares position by position, so the order of diagnostics matters. Each entry_name must equal
// the parsed name of the entry it points at, or be empty when there is no index. counts is indexed
// by the severity's integer value, taken as 0 for info, 1 for warning and 2 for error, to match
// the three totals compared below.
void expect_diagnostics(const ImgArchiveData& data, const ValidationReport& r, const std::vector<Want>& want) {
    ASSERT_EQ(r.diagnostics.size(), want.size());
    std::uint64_t counts[3] = {0, 0, 0};
    for (std::size_t i = 0; i < want.size(); ++i) {
        const ValidationDiagnostic& d = r.diagnostics[i];
        EXPECT_EQ(d.code, want[i].code) << "diagnostic " << i;
        EXPECT_EQ(d.severity, want[i].severity) << "diagnostic " << i;
        EXPECT_EQ(d.entry_index, want[i].index) << "diagnostic " << i;
        EXPECT_EQ(d.message, want[i].message) << "diagnostic " << i;
        EXPECT_EQ(d.entry_name, d.entry_index ? data.entries.at(*d.entry_index).name : "") << "diagnostic " << i;
        ++counts[static_cast<int>(want[i].severity)];
    }
    EXPECT_EQ(r.info_count, counts[0]);
    EXPECT_EQ(r.warning_count, counts[1]);
    EXPECT_EQ(r.error_count, counts[2]);
}

// Exact texts shared by several tests; the messages are compared in full, not by prefix.
const std::string kPastEof = "Entry payload extends beyond archive end of file.";
const std::string kZero = "Entry occupies 0 sectors.";
const std::string kReadError = "Read error before reaching declared entry payload end.";
const std::string kOpenFailed = "Failed to open archive file for payload readability check.";

TEST(ImgValidator, HeaderFindingsEndValidation) {
    ScratchDir dir;
    RawImg tiny;
    tiny.file_size = 7;  // "VER2" and three bytes of the count
    ImgArchiveData d = write_and_read(dir / "tiny.img", tiny);
    // An incomplete header yields HeaderTooSmall alone. No directory size or data start is worked
    // out, so both stay 0.
    ValidationReport r = ImgValidator::validate(d, {});
    expect_diagnostics(d, r, {{Code::HeaderTooSmall, Sev::Error, {}, "File is smaller than the required 8-byte VER2 header."}});
    EXPECT_EQ(r.file_size_bytes, 7u);
    EXPECT_EQ(r.directory_bytes, 0u);
    EXPECT_EQ(r.data_start_offset, 0u);

    RawImg foreign;
    foreign.magic = {'V', 'E', 'R', '3'};
    foreign.record("a.dff", 0, 1).record("b.dff", 1, 1);  // a.dff would lie in the directory
    d = write_and_read(dir / "foreign.img", foreign);
    r = ImgValidator::validate(d, {});
    // A wrong signature yields InvalidSignature alone. The reader parsed no entries, so a.dff is
    // never checked against the directory, and every layout figure stays 0.
    expect_diagnostics(d, r, {{Code::InvalidSignature, Sev::Error, {}, "Invalid IMG signature (expected 'VER2')."}});
    EXPECT_EQ(r.declared_entry_count, 2u);
    EXPECT_EQ(r.parsed_entry_count, 0u);
    EXPECT_EQ(r.directory_bytes, 0u);
    EXPECT_EQ(r.wasted_gap_bytes, 0u);
}

// One archive that raises every entry-level code a real file can raise, in the order of the checks.
TEST(ImgValidator, EntryFindingsInOrderWithExactTexts) {
    ScratchDir dir;
    RawImg img;
    img.record(test::raw_name_field(std::string(24, 'Q')), 0, 0, 5)      // #0 in the directory, no NUL
        .record(test::raw_name_field(std::string("a.dff\0x", 7)), 6, 7, 5)  // #1 [6, 11) sectors
        .record("A.DFF", 24, 0)                                           // #2 zero size at end of file
        .record("\xC3\xA4.txd", 1000, 1)                                  // #3 past end of file
        .record("bad|name", 6, 1)                                         // #4 same start as #1
        .record("a.Dff", 25, 0, 0)                                        // #5 zero size past end of file
        .record("", 10, 1)                                                // #6 inside #1, after #4 ends
        .record("ok.txd", 12, 2, 2);                                      // #7 clean
    // The file is 24 sectors long. #2 at sector 24 with zero size sits exactly at the end and is
    // not past it, while #3 at sector 1000 and #5 at sector 25 lie beyond it.
    img.file_size = 24 * S;
    const ImgArchiveData d = write_and_read(dir / "codes.img", img);
    const ValidationReport r = ImgValidator::validate(d, {});

    const std::string overlap1 = "Payload overlaps with entry #1 (a.dff).";
    const std::string dup1 = "Duplicate entry name (case-insensitive match with entry #1).";
    // Within an entry, name findings come before size and placement findings. Every overlap
    // follows the whole per-entry pass. #4 starts where #1 starts, so the higher index names the
    // lower. #6 at sector 10 lies inside #1's [6, 11).
    expect_diagnostics(d, r, {
        {Code::NameNotTerminated, Sev::Error, 0, "24-byte directory filename field lacks a null terminator."},
        {Code::InvalidName, Sev::Warning, 0, "Filename exceeds 23-byte VER2 null-terminated limit."},
        {Code::SizeFieldMismatch, Sev::Info, 0,
         "Entry has archive_size > 0 while streaming_size == 0 (uncommon metadata combination)."},
        {Code::PayloadInDirectory, Sev::Error, 0, "Entry payload starts inside the IMG header/directory table."},
        {Code::NameTrailingBytes, Sev::Info, 1, "Directory filename buffer contains non-zero bytes after null terminator."},
        {Code::SizeFieldMismatch, Sev::Info, 1, "archive_size differs from streaming_size; both fields are preserved."},
        {Code::DuplicateName, Sev::Warning, 2, dup1},
        {Code::ZeroSizeEntry, Sev::Warning, 2, kZero},
        {Code::NonAsciiName, Sev::Error, 3, "Filename contains non-ASCII characters (VER2 requires 7-bit ASCII)."},
        {Code::PayloadPastEof, Sev::Error, 3, kPastEof},
        {Code::InvalidName, Sev::Warning, 4, "Filename contains path or Windows-forbidden characters."},
        {Code::DuplicateName, Sev::Warning, 5, dup1},
        {Code::ZeroSizeEntry, Sev::Warning, 5, kZero},
        {Code::PayloadPastEof, Sev::Error, 5, kPastEof},
        {Code::InvalidName, Sev::Warning, 6, "Filename cannot be empty."},
        {Code::PayloadOverlap, Sev::Error, 4, overlap1},
        {Code::PayloadOverlap, Sev::Error, 6, overlap1},  // #4 ended earlier; #1 still covers it
    });
    EXPECT_EQ(r.diagnostics[0].entry_name, std::string(24, 'Q'));
    EXPECT_EQ(r.duplicate_name_count, 2u);
    EXPECT_EQ(r.archive_size_entry_count, 3u);
    // Sizes count archive_size where it is nonzero, else streaming_size. #0 and #1 give 5 sectors
    // each, #3, #4 and #6 give one each, #7 gives two, and the zero-size #2 and #5 give nothing:
    // 15 sectors in all.
    EXPECT_EQ(r.total_payload_bytes, (5 + 5 + 1 + 1 + 1 + 2) * S);
    // The directory is 8 + 32 * 8 = 264 bytes; data starts at the next sector boundary, 2048.
    EXPECT_EQ(r.directory_bytes, 8u + 32 * 8);
    EXPECT_EQ(r.data_start_offset, S);
    // Sectors [0,5) [6,11) [12,14) are used; #3 lies past the end, so no trailing gap.
    EXPECT_EQ(r.wasted_gap_bytes, 2 * S);
    EXPECT_TRUE(r.is_fragmented);
}

TEST(ImgValidator, DirectoryBoundaryAndTruncation) {
    ScratchDir dir;
    // 63 records make a directory of 8 + 63 * 32 = 2024 bytes, which fits in sector 0. 64 records
    // make 2056 bytes, so data starts at sector 2 (4096) and e0 at sector 1 starts inside the
    // directory.
    for (const std::uint32_t n : {63u, 64u}) {
        RawImg img;
        img.record("e0.dff", 1, 1);  // no bytes written: with 64 records they would land on the last name
        // Each further record gets one byte at sector 1 + i, after e0's sector.
        for (std::uint32_t i = 1; i < n; ++i) img.entry("e" + std::to_string(i) + ".dff", 1 + i, test::pattern_bytes(1, 0));
        const ImgArchiveData d = write_and_read(dir / "b.img", img);
        const ValidationReport r = ImgValidator::validate(d, {});
        EXPECT_EQ(r.directory_bytes, n == 63 ? 2024u : 2056u);
        EXPECT_EQ(r.data_start_offset, n == 63 ? 2048u : 4096u);
        if (n == 63) {
            expect_diagnostics(d, r, {});
        } else {
            expect_diagnostics(d, r, {{Code::PayloadInDirectory, Sev::Error, 0,
                                       "Entry payload starts inside the IMG header/directory table."}});
        }
    }

    // A 20-byte file declaring 0xFFFFFFFF records: nothing is sized by the count.
    RawImg absurd;
    // The report still gives the directory size the count implies, far past the 20-byte file, yet
    // the reader parsed no records and only DirectoryPastEof is raised.
    absurd.declared_count = 0xFFFFFFFFu;
    absurd.file_size = 20;
    ImgArchiveData d = write_and_read(dir / "absurd.img", absurd);
    ValidationReport r = ImgValidator::validate(d, {});
    const std::string kDirectory =
        "Directory table extends past end of file; declared entry count exceeds available directory bytes.";
    expect_diagnostics(d, r, {{Code::DirectoryPastEof, Sev::Error, {}, kDirectory}});
    EXPECT_EQ(r.directory_bytes, 8 + 32 * 0xFFFFFFFFull);
    EXPECT_EQ(r.parsed_entry_count, 0u);

    // Validation goes on with the records that fit.
    RawImg cut;
    cut.declared_count = 5;
    // Five records are declared, but the file is cut at 82 bytes, so lost.dff is gone. The two
    // records kept have zero size and names that differ only in case. Zero-size records at sector
    // 0 raise no in-directory finding.
    cut.record("x.dff", 0, 0).record("X.dff", 0, 0).record("lost.dff", 0, 0);
    cut.file_size = 8 + 2 * 32 + 10;
    d = write_and_read(dir / "cut.img", cut);
    r = ImgValidator::validate(d, {});
    // The archive-wide DirectoryPastEof comes first, then the findings for the records that were
    // kept.
    expect_diagnostics(d, r, {{Code::DirectoryPastEof, Sev::Error, {}, kDirectory},
                              {Code::ZeroSizeEntry, Sev::Warning, 0, kZero},
                              {Code::DuplicateName, Sev::Warning, 1,
                               "Duplicate entry name (case-insensitive match with entry #0)."},
                              {Code::ZeroSizeEntry, Sev::Warning, 1, kZero}});
}

// Far more names than a cache line of the name table holds: every later
// spelling of a name, in whatever letter case, names the first entry.
TEST(ImgValidator, DuplicateNamesAcrossALargeDirectory) {
    // Built in memory so that 6000 entries need no file. Entries 4000 to 5999 each reuse one of
    // the first 4000 names in another letter case.
    ImgArchiveData d;
    d.header_complete = true;
    d.magic = kVer2Magic;
    std::vector<std::uint32_t> first_of;  // per entry: the entry a duplicate must name, or itself
    for (std::uint32_t i = 0; i < 6000; ++i) {
        ImgEntry e;
        e.index = i;
        e.streaming_size = 1;
        e.offset_sectors = 100 + i;  // after the 94 directory sectors
        // 7919 shares no factor with 4000, so the 2000 later entries map to 2000 different j. For
        // example, i = 4001 gives 31,683,919 mod 4000 = 3919.
        const std::uint32_t j = i < 4000 ? i : (i * 7919) % 4000;
        // Odd i uses "MODEL" and even i uses "Model", and both take ".DfF", so the later names
        // differ from the first ones in both stem case and extension case.
        e.name = (i < 4000 ? "model" : i % 2 ? "MODEL" : "Model") + std::to_string(j) + (i < 4000 ? ".dff" : ".DfF");
        first_of.push_back(j);
        d.entries.push_back(std::move(e));
    }
    d.declared_entry_count = 6000;
    // The payloads sit one sector each at sectors 100 to 6099, and the file ends right after the
    // last one, so nothing lies past the end and duplicates are the only findings.
    d.file_size_bytes = (100 + 6000) * S;
    const ValidationReport r = ImgValidator::validate(d, {});
    EXPECT_EQ(r.duplicate_name_count, 2000u);
    std::size_t seen = 0;
    for (const ValidationDiagnostic& diag : r.diagnostics) {
        ASSERT_EQ(diag.code, Code::DuplicateName) << diag.message;
        // The message names the first entry with that name, j, and never an earlier duplicate.
        EXPECT_EQ(diag.message, "Duplicate entry name (case-insensitive match with entry #" +
                                    std::to_string(first_of[*diag.entry_index]) + ").");
        ++seen;
    }
    EXPECT_EQ(seen, 2000u);
}

TEST(ImgValidator, LayoutGapsAndOverlaps) {
    ScratchDir dir;
    struct Extent {
        std::uint32_t sector;
        std::uint16_t sectors;
    };
    struct Case {
        const char* what;
        std::vector<Extent> extents;
        std::uint64_t file_size;
        std::uint64_t wasted;
        bool fragmented;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> overlaps;  // entry, named entry
    };
    // With at most three records the directory fits in sector 0, so data starts at sector 1. In
    // the case with gaps, sector 1, sectors 3 to 4 and sectors 6 to 7 are unused: 1 + 2 + 2
    // sectors. In the furthest-end case, [2, 3) lies inside [1, 5), so only sectors 5 to 6 are a
    // gap.
    const Case cases[] = {
        {"empty archive", {}, S, 0, false, {}},
        {"empty archive with a spare sector", {}, 2 * S, S, false, {}},
        {"contiguous, ends at end of file", {{1, 2}, {3, 1}}, 4 * S, 0, false, {}},
        {"leading, middle and trailing gaps", {{2, 1}, {5, 1}}, 8 * S, S + 2 * S + 2 * S, true, {}},
        {"same start: higher index names lower", {{1, 1}, {1, 2}}, 3 * S, 0, false, {{1, 0}}},
        {"long payload covers two later ones", {{1, 4}, {2, 1}, {4, 1}}, 5 * S, 0, false, {{1, 0}, {2, 0}}},
        {"gap counted from the furthest end", {{1, 4}, {2, 1}, {7, 1}}, 8 * S, 2 * S, true, {{1, 0}}},
        {"start past end of file adds no gap", {{1, 1}, {9, 1}}, 4 * S, 0, false, {}},
    };
    for (const Case& c : cases) {
        RawImg img;
        for (std::size_t i = 0; i < c.extents.size(); ++i) {
            img.record("p" + std::to_string(i) + ".dff", c.extents[i].sector, c.extents[i].sectors);
        }
        img.file_size = c.file_size;
        const ImgArchiveData d = write_and_read(dir / "l.img", img);
        const ValidationReport r = ImgValidator::validate(d, {});
        EXPECT_EQ(r.wasted_gap_bytes, c.wasted) << c.what;
        EXPECT_EQ(r.is_fragmented, c.fragmented) << c.what;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> overlaps;
        for (const ValidationDiagnostic& diag : r.diagnostics) {
            if (diag.code == Code::PayloadOverlap) {
                // The named entry is read from the digits after '#' in the message.
                const std::uint32_t named = std::stoul(diag.message.substr(diag.message.find('#') + 1));
                overlaps.emplace_back(*diag.entry_index, named);
            } else {
                // Only the last case has a record past the end, sector 9 in a 4-sector file, so no
                // other code may appear.
                EXPECT_EQ(diag.code, Code::PayloadPastEof) << c.what;
            }
        }
        EXPECT_EQ(overlaps, c.overlaps) << c.what;
    }
}

TEST(ImgValidator, Over2GiBWarningOnSparseFile) {
    ScratchDir dir;
    // Exactly 2,147,483,648 bytes draws no warning; one byte more does.
    for (const std::uint64_t size : {2147483648ull, 2147483649ull}) {
        RawImg img;
        img.record("z.dff", 0, 0);
        img.file_size = size;
        const ImgArchiveData d = write_and_read(dir / "huge.img", img);
        const ValidationReport r = ImgValidator::validate(d, {});
        std::vector<Want> want;
        if (size > 2147483648ull) {
            want.push_back({Code::ArchiveOver2GiB, Sev::Warning, {},
                            "Archive exceeds 2 GiB; classic GTA San Andreas 32-bit signed offsets may fail in-game "
                            "without limit adjusters."});
        }
        want.push_back({Code::ZeroSizeEntry, Sev::Warning, 0, kZero});
        expect_diagnostics(d, r, want);
        // The only record has zero size, so everything after the directory's single sector counts
        // as gap: size - 2048.
        EXPECT_EQ(r.wasted_gap_bytes, size - S);
        EXPECT_TRUE(r.is_fragmented);
    }
}

TEST(ImgValidator, PayloadPassReportsBytesLostAfterTheDirectoryWasRead) {
    ScratchDir dir;
    RawImg img;
    // Payloads a [1, 4), big.txd [4, 44) and c.col [44, 46) make a 46-sector file; gone.dff lies
    // far beyond it and none.dff has zero size.
    img.entry("a.dff", 1, test::pattern_bytes(3 * S, 1))
        .entry("big.txd", 4, test::pattern_bytes(40 * S, 2))  // more than one 64 KiB read
        .entry("c.col", 44, test::pattern_bytes(2 * S, 3))
        .record("gone.dff", 500, 1)  // past the end from the start: code 5 only
        .record("none.dff", 2, 0);
    const std::filesystem::path path = dir / "p.img";
    const ImgArchiveData d = write_and_read(path, img);

    ValidationOptions clean;
    // On the file as written, the payload pass adds nothing to the findings made from the
    // directory.
    clean.verify_payloads = true;
    expect_diagnostics(d, ImgValidator::validate(d, clean),
                       {{Code::PayloadPastEof, Sev::Error, 3, kPastEof}, {Code::ZeroSizeEntry, Sev::Warning, 4, kZero}});

    // Cut the file inside big.txd just before it is read.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    ValidationOptions options;
    options.verify_payloads = true;
    // Progress is called once per entry, with a 1-based position and the entry total, 5. At call 2
    // the file is cut to 30 sectors, which ends inside big.txd. Both big.txd and c.col then raise
    // read errors, listed after the directory findings. The past-end and zero-size records get no
    // read error.
    options.progress = [&](std::uint64_t current, std::uint64_t total, std::string_view) {
        calls.emplace_back(current, total);
        if (current == 2) std::filesystem::resize_file(path, 30 * S);
    };
    const ValidationReport r = ImgValidator::validate(d, options);
    expect_diagnostics(d, r, {{Code::PayloadPastEof, Sev::Error, 3, kPastEof},
                              {Code::ZeroSizeEntry, Sev::Warning, 4, kZero},
                              {Code::PayloadReadError, Sev::Error, 1, kReadError},
                              {Code::PayloadReadError, Sev::Error, 2, kReadError}});
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> every = {{1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}};
    EXPECT_EQ(calls, every);
    EXPECT_EQ(r.file_size_bytes, 46 * S);  // the size recorded when the directory was read
}

TEST(ImgValidator, PayloadPassOpenFailureAndCancellation) {
    ScratchDir dir;
    RawImg img;
    img.entry("a.dff", 1, test::pattern_bytes(S, 1)).entry("b.dff", 2, test::pattern_bytes(S, 2));
    const std::filesystem::path path = dir / "c.img";
    const ImgArchiveData d = write_and_read(path, img);

    std::atomic<bool> cancel{false};
    int calls = 0;
    ValidationOptions options;
    options.verify_payloads = true;
    options.cancel_flag = &cancel;
    options.progress = [&](std::uint64_t, std::uint64_t, std::string_view) {
        ++calls;
        std::filesystem::resize_file(path, S);  // would cost both entries a code 16
        // The cancel flag is set during the first progress call. Entry 0 at sector 1 now lies past
        // the one-sector file and raises a read error, and the pass stops before entry 1.
        cancel = true;
    };
    expect_diagnostics(d, ImgValidator::validate(d, options), {{Code::PayloadReadError, Sev::Error, 0, kReadError}});
    EXPECT_EQ(calls, 1);

    // With the file gone, opening fails before any progress call. One archive-wide
    // PayloadOpenFailed is raised whether or not cancellation was already requested.
    std::filesystem::remove(path);
    for (const bool cancelled : {true, false}) {
        cancel = cancelled;
        calls = 0;
        expect_diagnostics(d, ImgValidator::validate(d, options), {{Code::PayloadOpenFailed, Sev::Error, {}, kOpenFailed}});
        EXPECT_EQ(calls, 0);
    }
}

}  // namespace
}  // namespace zedireve::core
