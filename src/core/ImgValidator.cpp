/*
 * Turns an ImgArchiveData into a ValidationReport. Archive-level checks on the header, the
 * signature and the size come first, and the first fatal one ends the run. Each parsed entry then
 * goes through the name checks and the placement checks; the placement checks collect the extents
 * of the entries that occupy sectors. sweep_layout orders those extents to find overlaps and gaps,
 * and an optional payload pass then reads each payload that lies wholly inside the file. Every
 * finding goes through ValidationReport::add, so the severity counts always match the diagnostics
 * list.
 */
#include "core/ImgValidator.h"

#include <algorithm>

#include "core/BinaryIO.h"
#include "core/FoldedNameIndex.h"
#include "fs/RangeReader.h"

// Sections: severity labels, report counting, per-entry checks, layout sweep, payload pass, validate.
//
// Layout sweep over extents sorted by (start, index):
//   reach = furthest end seen so far, owner = the extent that reached it first
//   start <  reach            -> overlap (code 7) naming owner
//   reach <  start <= size    -> gap of start - reach
//   then reach/owner move forward when this extent ends further out
// Comparing only with the immediate predecessor would miss an overlap with an
// earlier, longer payload and count its bytes as wasted.

namespace zedireve::core {

namespace {

// The Warning needs a size strictly above this value, so a file of exactly 2 GiB raises none.
constexpr std::uint64_t k2GiB = 2147483648ull;
// One buffer of this size is handed to read_range for every payload and reused from entry to
// entry.
constexpr std::size_t kPayloadBufferSize = 65536;

// Byte range [start, end) of one payload. `index` breaks ties in the sort and numbers the entry in
// messages; `position` finds its name in data.entries.
struct Extent {
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // exclusive
    std::uint32_t index = 0;
    std::uint32_t position = 0;  // in entries, for the name
};

// Without an entry, entry_index stays empty, which marks an archive-level finding.
void add_finding(ValidationReport& report, DiagnosticSeverity severity, DiagnosticCode code, std::string message,
                 const ImgEntry* entry = nullptr) {
    ValidationDiagnostic d;
    d.severity = severity;
    d.code = code;
    if (entry != nullptr) {
        d.entry_index = entry->index;
        d.entry_name = entry->name;
    }
    d.message = std::move(message);
    report.add(std::move(d));
}

// The else keeps the two terminator findings apart, so at most one is raised. A failed name rule
// is an Error when a byte of 0x80 or above caused it, and a Warning otherwise.
void check_names(ValidationReport& report, const std::vector<ImgEntry>& entries, std::size_t position,
                 FoldedNameIndex& first_by_name) {
    const ImgEntry& e = entries[position];
    if (!e.name_terminated) {
        add_finding(report, DiagnosticSeverity::Error, DiagnosticCode::NameNotTerminated,
                    "24-byte directory filename field lacks a null terminator.", &e);
    } else if (e.name_has_trailing_bytes) {
        add_finding(report, DiagnosticSeverity::Info, DiagnosticCode::NameTrailingBytes,
                    "Directory filename buffer contains non-zero bytes after null terminator.", &e);
    }

    FilenameValidation check = validate_entry_filename(e.name);
    if (!check.ok) {
        if (check.ascii_ok) {
            add_finding(report, DiagnosticSeverity::Warning, DiagnosticCode::InvalidName, std::move(check.message), &e);
        } else {
            add_finding(report, DiagnosticSeverity::Error, DiagnosticCode::NonAsciiName, std::move(check.message), &e);
        }
    }

    // Empty names never enter the index, so many unnamed entries raise no DuplicateName.
    if (e.name.empty()) return;
    // A returned value is used as the position of the earlier clashing entry; the message reports
    // that entry's directory index, not its position.
    const std::optional<std::uint32_t> first = first_by_name.find_or_insert(entries, static_cast<std::uint32_t>(position));
    if (first) {
        ++report.duplicate_name_count;
        add_finding(report, DiagnosticSeverity::Warning, DiagnosticCode::DuplicateName,
                    "Duplicate entry name (case-insensitive match with entry #" +
                        std::to_string(entries[*first].index) + ").",
                    &e);
    }
}

// Example with 2048-byte sectors: offset 3 and an effective size of 2 give start 6144 and end
// 10240.
void check_placement(ValidationReport& report, const ImgEntry& e, std::uint32_t position,
                     std::vector<Extent>& extents) {
    if (e.archive_size != 0) {
        ++report.archive_size_entry_count;
        if (e.streaming_size == 0) {
            add_finding(report, DiagnosticSeverity::Info, DiagnosticCode::SizeFieldMismatch,
                        "Entry has archive_size > 0 while streaming_size == 0 (uncommon metadata combination).", &e);
        } else if (e.streaming_size != e.archive_size) {
            add_finding(report, DiagnosticSeverity::Info, DiagnosticCode::SizeFieldMismatch,
                        "archive_size differs from streaming_size; both fields are preserved.", &e);
        }
    }

    const std::uint64_t sectors = effective_size_sectors(e);
    const std::uint64_t start = std::uint64_t{e.offset_sectors} * kSectorSize;
    // A zero-sector entry gets no extent; only its start is checked, and a start equal to the file
    // size is accepted.
    if (sectors == 0) {
        add_finding(report, DiagnosticSeverity::Warning, DiagnosticCode::ZeroSizeEntry, "Entry occupies 0 sectors.",
                    &e);
        if (start > report.file_size_bytes) {
            add_finding(report, DiagnosticSeverity::Error, DiagnosticCode::PayloadPastEof,
                        "Entry payload extends beyond archive end of file.", &e);
        }
        return;
    }

    const std::uint64_t bytes = sectors * kSectorSize;
    if (bytes > UINT64_MAX - start) {
        add_finding(report, DiagnosticSeverity::Error, DiagnosticCode::EntryEndOverflow,
                    "Entry end offset overflowed 64-bit integer.", &e);
        return;
    }
    const std::uint64_t end = start + bytes;
    // Payloads past EOF or inside the directory still add to the total and still get an extent, so
    // the sweep sees them.
    report.total_payload_bytes += bytes;
    // Both bounds come from the declared count, not the parsed one. Example: 3 declared entries
    // give 104 directory bytes and a data start of 2048. Offset 0 gives start 0, below 104, which
    // is an Error; any start from 104 to 2047 is a Warning.
    if (start < report.directory_bytes) {
        add_finding(report, DiagnosticSeverity::Error, DiagnosticCode::PayloadInDirectory,
                    "Entry payload starts inside the IMG header/directory table.", &e);
    } else if (start < report.data_start_offset) {
        add_finding(report, DiagnosticSeverity::Warning, DiagnosticCode::PayloadInDirectory,
                    "Entry payload starts inside the padding sector of the directory table.", &e);
    }
    if (end > report.file_size_bytes) {
        add_finding(report, DiagnosticSeverity::Error, DiagnosticCode::PayloadPastEof,
                    "Entry payload extends beyond archive end of file.", &e);
    }
    extents.push_back(Extent{start, end, e.index, position});
}

// Any gap, wherever it lies, marks the archive fragmented.
void add_gap(ValidationReport& report, std::uint64_t bytes) {
    report.wasted_gap_bytes += bytes;
    report.is_fragmented = true;
}

void sweep_layout(ValidationReport& report, const ImgArchiveData& data, std::vector<Extent>& extents) {
    const std::uint64_t size = report.file_size_bytes;
    const std::uint64_t data_start = report.data_start_offset;
    // With no extents, everything from the data start to EOF is waste. The archive counts as
    // fragmented only if it has entries, that is, entries that all occupy zero sectors.
    if (extents.empty()) {
        if (data_start < size) {
            report.wasted_gap_bytes += size - data_start;
            if (!data.entries.empty()) report.is_fragmented = true;
        }
        return;
    }

    // Archives are mostly laid out in directory order already: one pass tells.
    const auto before = [](const Extent& a, const Extent& b) {
        return a.start != b.start ? a.start < b.start : a.index < b.index;
    };
    // Ties on start go to the lower directory index, so the entry named as owner of an overlap
    // does not depend on the input order.
    if (!std::is_sorted(extents.begin(), extents.end(), before)) std::sort(extents.begin(), extents.end(), before);

    const Extent& first = extents.front();
    // A first payload that starts past EOF adds no leading gap.
    if (data_start < first.start && first.start <= size) add_gap(report, first.start - data_start);

    const Extent* owner = &first;
    std::uint64_t reach = first.end;
    for (std::size_t i = 1; i < extents.size(); ++i) {
        const Extent& x = extents[i];
        // Trace: A [2048,10240), B [4096,6144), C [8192,12288). B starts below reach 10240 and
        // overlaps A, and reach stays 10240. C also starts below 10240 and is reported against A,
        // not B; it then becomes owner with reach 12288.
        if (x.start < reach) {
            ValidationDiagnostic d;
            d.severity = DiagnosticSeverity::Error;
            d.code = DiagnosticCode::PayloadOverlap;
            d.entry_index = x.index;
            d.entry_name = data.entries[x.position].name;
            d.message = "Payload overlaps with entry #" + std::to_string(owner->index) + " (" +
                        data.entries[owner->position].name + ").";
            report.add(std::move(d));
        } else if (reach < x.start && x.start <= size) {
            add_gap(report, x.start - reach);
        }
        if (x.end > reach) {
            reach = x.end;
            owner = &x;
        }
    }

    // Extents that end inside the directory must not make that area count as trailing waste. If
    // reach is at or past EOF, no trailing gap is added.
    reach = std::max(reach, data_start);
    if (reach < size) add_gap(report, size - reach);
}

// Whether the file open as `in` still begins with the directory `data` was
// read from: offsets of one layout mean nothing in another. A file cut
// short keeps it, and its payloads fail to read as they should.
bool holds_directory_of(const fs::RangeReader& in, const ImgArchiveData& data) {
    // Only the kept bytes are compared: the header and the parsed records. A read that cannot
    // supply all of them counts as a change.
    std::vector<std::uint8_t> now(data.directory_bytes.size());
    return in.read_at(0, now.data(), now.size()) && now == data.directory_bytes;
}

// before_payloads runs before anything is opened. A caller-supplied `file` skips the directory
// comparison, because the caller vouches for it.
void payload_pass(ValidationReport& report, const ImgArchiveData& data, const ValidationOptions& options,
                  const fs::RangeReader* file) {
    if (options.before_payloads) options.before_payloads();
    fs::RangeReader opened;
    if (file == nullptr) {
        if (!opened.open(data.path)) {
            add_finding(report, DiagnosticSeverity::Error, DiagnosticCode::PayloadOpenFailed,
                        "Failed to open archive file for payload readability check.");
            return;
        }
        if (!holds_directory_of(opened, data)) {
            add_finding(report, DiagnosticSeverity::Error, DiagnosticCode::PayloadOpenFailed,
                        "Archive file changed on disk since its directory was read; payloads were not read.");
            return;
        }
    }
    const fs::RangeReader& in = file != nullptr ? *file : opened;
    std::vector<std::uint8_t> buffer(kPayloadBufferSize);
    const std::uint64_t size = data.file_size_bytes;
    const std::uint64_t total = data.entries.size();
    // Cancel is checked before each entry, and progress is reported 1-based.
    for (std::uint64_t i = 0; i < total; ++i) {
        if (fs::cancel_requested(options.cancel_flag)) {
            report.canceled = true;
            return;
        }
        const ImgEntry& e = data.entries[static_cast<std::size_t>(i)];
        if (options.progress) options.progress(i + 1, total, e.name);
        ++report.payload_entries_checked;

        const std::uint64_t bytes = std::uint64_t{effective_size_sectors(e)} * kSectorSize;
        const std::uint64_t start = std::uint64_t{e.offset_sectors} * kSectorSize;
        // Entries with zero size or out-of-file ranges are skipped here but still counted as
        // checked, since check_placement already reported them. The test avoids start + bytes:
        // size 10240, start 8192, bytes 4096 gives 4096 > 2048, so the entry is skipped.
        if (bytes == 0 || start >= size || bytes > size - start) continue;

        // Reads at the payload's offset: there is no position to move or lose.
        if (in.read_range(start, bytes, buffer, [](std::span<const std::uint8_t>) { return true; }) !=
            fs::RangeRead::Complete) {
            add_finding(report, DiagnosticSeverity::Error, DiagnosticCode::PayloadReadError,
                        "Read error before reaching declared entry payload end.", &e);
        }
    }
}

}  // namespace

// The switch has no default, so a value outside the enum falls through to "Unknown".
const char* severity_label(DiagnosticSeverity severity) {
    switch (severity) {
        case DiagnosticSeverity::Info: return "Info";
        case DiagnosticSeverity::Warning: return "Warning";
        case DiagnosticSeverity::Error: return "Error";
    }
    return "Unknown";
}

// A severity outside the three values is stored but adds to no count.
void ValidationReport::add(ValidationDiagnostic diagnostic) {
    switch (diagnostic.severity) {
        case DiagnosticSeverity::Info: ++info_count; break;
        case DiagnosticSeverity::Warning: ++warning_count; break;
        case DiagnosticSeverity::Error: ++error_count; break;
    }
    diagnostics.push_back(std::move(diagnostic));
}

ValidationReport ImgValidator::validate(const ImgArchiveData& data, const ValidationOptions& options,
                                       const fs::RangeReader* file) {
    // The size and count fields are filled before any early return, so even a rejected archive
    // reports them.
    ValidationReport report;
    report.file_size_bytes = data.file_size_bytes;
    report.declared_entry_count = data.declared_entry_count;
    report.parsed_entry_count = static_cast<std::uint32_t>(data.entries.size());

    if (!data.header_complete) {
        add_finding(report, DiagnosticSeverity::Error, DiagnosticCode::HeaderTooSmall,
                    "File is smaller than the required 8-byte VER2 header.");
        return report;
    }
    if (data.magic != kVer2Magic) {
        add_finding(report, DiagnosticSeverity::Error, DiagnosticCode::InvalidSignature,
                    "Invalid IMG signature (expected 'VER2').");
        return report;
    }
    if (data.file_size_bytes > k2GiB) {
        add_finding(report, DiagnosticSeverity::Warning, DiagnosticCode::ArchiveOver2GiB,
                    "Archive exceeds 2 GiB; classic GTA San Andreas 32-bit signed offsets may fail in-game without "
                    "limit adjusters.");
    }

    // In 64 bits the largest count, 2^32 - 1, cannot overflow. Example: 100 entries give 3208
    // bytes, rounded up to 2 sectors, so data starts at 4096.
    report.directory_bytes = kImgHeaderSize + kImgRecordSize * std::uint64_t{data.declared_entry_count};
    report.data_start_offset = sectors_needed_u64(report.directory_bytes) * kSectorSize;
    // The reader's truncation and a file shorter than the declared directory raise the same single
    // finding.
    if (data.directory_truncated || data.file_size_bytes < report.directory_bytes) {
        add_finding(report, DiagnosticSeverity::Error, DiagnosticCode::DirectoryPastEof,
                    "Directory table extends past end of file; declared entry count exceeds available directory "
                    "bytes.");
    }

    // Sized by the records actually read, never by the declared count; the
    // extents only for the entries that occupy sectors.
    FoldedNameIndex first_by_name;
    first_by_name.reset(data.entries.size());
    std::vector<Extent> extents;
    // This is an upper bound: an entry whose end overflows gets no extent.
    extents.reserve(static_cast<std::size_t>(std::count_if(data.entries.begin(), data.entries.end(),
                                                           [](const ImgEntry& e) { return effective_size_sectors(e) != 0; })));
    for (std::size_t i = 0; i < data.entries.size(); ++i) {
        check_names(report, data.entries, i, first_by_name);
        check_placement(report, data.entries[i], static_cast<std::uint32_t>(i), extents);
    }
    sweep_layout(report, data, extents);

    // With no entries the payload pass is skipped entirely, before_payloads included.
    if (options.verify_payloads && !data.entries.empty()) payload_pass(report, data, options, file);
    return report;
}

}  // namespace zedireve::core
