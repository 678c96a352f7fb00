/*
 * Helpers shared by the disk benchmarks: ScratchFolder owns a per-process folder under the temp
 * directory, the shell helpers quote paths and run commands through std::system, and the timers
 * read the steady clock. A timed command includes the shell's own start-up, so the reference
 * figures carry that cost too.
 */
#include "archives/DiskReference.h"

#include "archives/RealisticArchive.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace zedireve::bench {
namespace stdfs = std::filesystem;

ScratchFolder::ScratchFolder(const std::string& name) {
    // The process id in the name keeps two benchmark processes from sharing one folder.
    path = stdfs::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
    std::error_code ec;
    // Clears anything left under the same name first; errors are ignored here and in the
    // destructor.
    stdfs::remove_all(path, ec);
    stdfs::create_directories(path, ec);
}

ScratchFolder::~ScratchFolder() {
    std::error_code ec;
    stdfs::remove_all(path, ec);
}

std::string shell_quoted(const stdfs::path& path) {
    std::string quoted(1, '\'');  // appended, not concatenated: GCC 12 warns -Wrestrict there
    quoted.append(path.string()).push_back('\'');
    return quoted;
}

bool run_shell(const std::string& command) { return std::system(command.c_str()) == 0; }

void warm_page_cache(const stdfs::path& file) { run_shell("cat " + shell_quoted(file) + " > /dev/null"); }

void sync_disk() { run_shell("sync"); }

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::optional<double> time_cp_sync(const stdfs::path& source, const stdfs::path& copy) {
    std::error_code ec;
    stdfs::remove(copy, ec);
    const auto start = std::chrono::steady_clock::now();
    const bool ok = run_shell("cp " + shell_quoted(source) + " " + shell_quoted(copy) + " && sync " + shell_quoted(copy));
    const double seconds = seconds_since(start);
    stdfs::remove(copy, ec);
    if (!ok) return std::nullopt;
    return seconds;
}

bool write_warm_realistic_archive(const stdfs::path& path) {
    if (!write_realistic_archive(path, make_realistic_archive(), true).is_ok()) return false;
    warm_page_cache(path);
    return true;
}

double load_average() {
    // Stays 0 when /proc/loadavg cannot be opened or parsed.
    double load = 0;
    std::ifstream in("/proc/loadavg");
    in >> load;
    return load;
}

}  // namespace zedireve::bench
