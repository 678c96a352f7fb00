#pragma once
// What writers of this program leave behind, made old enough to be taken for
// leftovers: a temporary goes only once nobody has written it for a while,
// so a test sets its last write back instead of waiting.

#include <chrono>
#include <filesystem>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include "fs/FileOutput.h"

namespace zedireve::test {

// 2021-01-01 00:00:00 UTC: long before any clock a test runs under. Both
// times are set: exfat-fuse ignores a last write set alone.
inline void set_written_long_ago(const std::filesystem::path& file) {
    constexpr long long kLongAgo = 1609459200;
#ifdef _WIN32
    const std::chrono::sys_seconds when{std::chrono::seconds{kLongAgo}};
    std::error_code ec;
    std::filesystem::last_write_time(file, std::chrono::file_clock::from_sys(when), ec);
#else
    const struct timespec times[2] = {{kLongAgo, 0}, {kLongAgo, 0}};
    ::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW);
#endif
}

// set_written_long_ago for every file in `folder` named as a writer's
// temporary or mark (target.pid.tick + a suffix); other files keep their
// times. How many.
inline int age_temporaries(const std::filesystem::path& folder) {
    static const char* const kSuffixes[] = {".tmp",      ".rebuild.tmp", ".rebuild.verified.tmp", ".json.tmp",
                                            ".restoretmp", ".restore.verified.tmp", ".newtmp", ".buildtmp",
                                            ".copytmp",  ".linkmark",    ".casetmp"};
    int aged = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        for (const char* suffix : kSuffixes) {
            if (!fs::parse_unique_temp_name(it->path().filename(), suffix)) continue;
            set_written_long_ago(it->path());
            ++aged;
            break;
        }
    }
    return aged;
}

}  // namespace zedireve::test
