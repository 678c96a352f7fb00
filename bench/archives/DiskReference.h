#pragma once
// What the disk benchmarks share: a scratch folder under the temp folder that
// goes away with the benchmark, the shell commands timed as references (`cp`
// with `sync` of the copy, `tar -x`), and timing by the wall clock. A command
// that fails ends the benchmark with an error rather than a figure.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace zedireve::bench {

// A fresh folder under the temp folder, removed with everything in it.
struct ScratchFolder {
    std::filesystem::path path;
    explicit ScratchFolder(const std::string& name);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
};

// The path in single quotes for the shell (paths here hold no quotes).
std::string shell_quoted(const std::filesystem::path& path);
// Runs `command` through the shell; true when it exits with 0.
bool run_shell(const std::string& command);

// Reads the file once, so that both sides of a comparison start from the page cache.
void warm_page_cache(const std::filesystem::path& file);
// `sync`: what earlier iterations left dirty goes to the disk before the next side is timed.
void sync_disk();

double seconds_since(std::chrono::steady_clock::time_point start);

// Seconds of `cp source copy && sync copy` (the copy removed first and after),
// nothing when either fails.
std::optional<double> time_cp_sync(const std::filesystem::path& source, const std::filesystem::path& copy);

// Writes the realistic archive with its payloads (bench::make_realistic_archive
// with the fixed seed) at `path` and reads it once into the page cache; false
// when it cannot be written.
bool write_warm_realistic_archive(const std::filesystem::path& path);

// The load average of the last minute, for the figures.
double load_average();

}  // namespace zedireve::bench
