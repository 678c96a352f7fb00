// Feeds arbitrary bytes, written to a scratch file, through the directory reader, the
// validator with its payload pass and the name lookup, and checks the report's invariants.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>

#include "core/ImgArchive.h"

using namespace zedireve::core;

namespace {

// Builds the path once per process: /dev/shm when it is a directory, else the system temp
// directory. The process id in the name keeps parallel fuzzing processes off each other's file. A
// second static registers its removal at exit exactly once.
const std::filesystem::path& scratch_path() {
    static const std::filesystem::path path = [] {
        std::error_code ec;
        std::filesystem::path dir = "/dev/shm";
        if (!std::filesystem::is_directory(dir, ec)) dir = std::filesystem::temp_directory_path(ec);
        return dir / ("fuzz_img_reader." + std::to_string(::getpid()) + ".img");
    }();
    static const bool cleanup_registered = [] {
        // The lambda captures nothing; it can still name path because path is a static local.
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove(path, ec);
        });
        return true;
    }();
    (void)cleanup_registered;
    return path;
}

// Aborting on a broken invariant makes libFuzzer record the input as a crash, so it is saved and
// can be replayed.
void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path& path = scratch_path();
    {
        // The inner scope closes the stream, so all bytes are flushed before open reads the file.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    ValidationOptions options;
    options.verify_payloads = true;
    std::uint64_t calls = 0;
    // Calls must be numbered 1, 2, 3 and so on, with none passing the total; calls counts them for
    // the check below.
    options.progress = [&calls](std::uint64_t current, std::uint64_t total, std::string_view) {
        check(current == ++calls && current <= total, "progress counts entries in order");
    };
    zedireve::fs::Result<ImgArchive> opened = ImgArchive::open(path, options);
    // Any bytes, the empty input included, must give an archive.
    check(opened.is_ok(), "a readable file always opens");
    const ImgArchive& archive = *opened.value;
    const ValidationReport& r = archive.report;

    check(r.file_size_bytes == size, "file size");
    // Size 72 allows at most (72 - 8) / 32 = 2 records. Sizes under 8 allow none, and the ternary
    // keeps size - 8 from wrapping around.
    check(archive.data.entries.size() <= (size < 8 ? 0 : (size - 8) / 32), "records fit in the file");
    check(r.error_count + r.warning_count + r.info_count == r.diagnostics.size(), "counts agree with the list");
    check(r.wasted_gap_bytes <= size, "wasted bytes lie in the file");
    // Zero calls pass as well, so an archive that reports no progress is not a failure.
    check(calls == 0 || calls == archive.data.entries.size(), "one progress call per entry");
    for (std::size_t i = 0; i < archive.data.entries.size(); ++i) {
        const ImgEntry& e = archive.data.entries[i];
        check(e.index == i, "index is the position");
        check(e.name.size() <= 24, "name fits the field");
        // With duplicate names the lookup may return an earlier entry, hence the check is <= i
        // rather than == i.
        const auto found = archive.find_index_case_insensitive(e.name);
        check(found && *found <= i, "lookup finds the entry or an earlier namesake");
    }
    for (const ValidationDiagnostic& d : r.diagnostics) {
        check(!d.entry_index || *d.entry_index < archive.data.entries.size(), "diagnostic names a parsed entry");
    }
    return 0;
}
