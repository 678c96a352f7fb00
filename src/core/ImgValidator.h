#pragma once
// Structural validation of a parsed IMG VER2 archive, with an optional pass that
// reads every payload once to prove it readable.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/ImgReader.h"
#include "core/Progress.h"

namespace zedireve::core {

// Numeric order is the order of gravity.
enum class DiagnosticSeverity : std::uint8_t {
    Info = 0,
    Warning = 1,
    Error = 2,
};

// "Info", "Warning", "Error"; "Unknown" for other values. Shown in the
// inspector and written to the validation report file.
const char* severity_label(DiagnosticSeverity severity);

// The numbers are written to the validation JSON; they never change.
enum class DiagnosticCode : std::uint16_t {
    InvalidSignature = 1,
    HeaderTooSmall = 2,
    DirectoryPastEof = 3,
    EntryEndOverflow = 4,
    PayloadPastEof = 5,
    PayloadInDirectory = 6,
    PayloadOverlap = 7,
    InvalidName = 8,
    NonAsciiName = 9,
    NameNotTerminated = 10,
    NameTrailingBytes = 11,
    DuplicateName = 12,
    SizeFieldMismatch = 13,
    ZeroSizeEntry = 14,
    ArchiveOver2GiB = 15,
    PayloadReadError = 16,
    PayloadOpenFailed = 17,  // also: the file at the path is no longer the one the directory came from
};

struct ValidationDiagnostic {
    DiagnosticSeverity severity = DiagnosticSeverity::Info;
    DiagnosticCode code = DiagnosticCode::InvalidSignature;
    std::optional<std::uint32_t> entry_index;  // empty for archive-level findings
    std::string entry_name;
    std::string message;
};

struct ValidationReport {
    std::vector<ValidationDiagnostic> diagnostics;  // in the order raised
    std::uint64_t file_size_bytes = 0;
    std::uint32_t declared_entry_count = 0;
    std::uint32_t parsed_entry_count = 0;
    std::uint64_t directory_bytes = 0;    // 8 + 32 x declared count
    std::uint64_t data_start_offset = 0;  // directory bytes rounded up to a sector
    std::uint64_t total_payload_bytes = 0;
    std::uint64_t wasted_gap_bytes = 0;
    std::uint32_t archive_size_entry_count = 0;
    std::uint32_t duplicate_name_count = 0;
    bool is_fragmented = false;
    std::uint64_t error_count = 0;
    std::uint64_t warning_count = 0;
    std::uint64_t info_count = 0;
    bool canceled = false;                     // the cancel flag stopped the payload pass
    std::uint32_t payload_entries_checked = 0;  // entries the payload pass reached

    // Counts the finding by its severity, then appends it.
    void add(ValidationDiagnostic diagnostic);
};

struct ValidationOptions {
    bool verify_payloads = false;                    // run the payload pass
    ProgressCallback progress;                       // payload pass only: (current, total, entry name)
    const std::atomic<bool>* cancel_flag = nullptr;  // read before each entry of the payload pass
    std::function<void()> before_payloads;           // tests: the directory read, no payload opened or read
};

struct ImgValidator {
    // The payload pass reads `file`, open on the file the directory was read
    // from; without one it opens data.path, and refuses (PayloadOpenFailed) a
    // file that no longer begins with the directory read.
    static ValidationReport validate(const ImgArchiveData& data, const ValidationOptions& options,
                                     const fs::RangeReader* file = nullptr);
};

}  // namespace zedireve::core
