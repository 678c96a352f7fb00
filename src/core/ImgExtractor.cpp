#include "core/ImgExtractor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <system_error>

#include "core/BinaryIO.h"
#include "core/ImgFilename.h"

namespace zedireve::core {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kCopyChunk = 65536;
constexpr int kTempAttempts = 16;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

std::atomic<std::uint64_t> g_temp_serial{0};

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// Anything at all stands at `path`; a symbolic link counts itself, whatever it
// points to. A status that cannot be determined counts as absent.
bool something_exists(const fs::path& path) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    return !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

// Replacing the archive itself would destroy it; hard links and links to it count.
bool is_the_archive(const fs::path& target, const fs::path& archive) {
    std::error_code ec;
    return fs::equivalent(target, archive, ec) && !ec;
}

constexpr const char* kTargetIsArchive = "Extraction target is the archive being read.";
constexpr const char* kDestinationExists = "Destination file already exists.";

// A fresh file beside `output`, created exclusively: an existing name, a
// symbolic link included, is never opened, so nothing is written through it.
FilePtr create_exclusive_temp(const fs::path& output, fs::path& temp) {
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
        const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
        std::string suffix = ".";
        suffix.append(std::to_string(ticks)).append(".").append(std::to_string(g_temp_serial.fetch_add(1)));
        suffix.append(".extracttmp");
        temp = output;
        temp += suffix;
        errno = 0;
        FilePtr file(std::fopen(temp.c_str(), "wbx"));
        if (file) return file;
        if (errno != EEXIST) break;
    }
    return nullptr;
}

// Moves `temp` to `output` unless something stands there; errno tells why not.
bool move_without_replacing(const fs::path& temp, const fs::path& output) {
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, output.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // File systems without the flag: a hard link fails on an existing name too.
    if (::link(temp.c_str(), output.c_str()) != 0) return false;
    remove_quietly(temp);
    return true;
}

// Copies `size` bytes of `in` from `offset` into `output`. The bytes go to a
// temporary file that replaces `output` only when complete; on any failure the
// temporary file is removed and whatever stood at `output` is untouched.
Result<void> stream_copy_range(std::ifstream& in, std::uint64_t offset, std::uint64_t size,
                               const fs::path& output, bool replace) {
    const std::string where = path_to_utf8(output);
    fs::path temp;
    FilePtr out = create_exclusive_temp(output, temp);
    if (!out) return Result<void>::failure("Failed to create output file.", where);
    std::setvbuf(out.get(), nullptr, _IONBF, 0);  // whole chunks go straight to the file

    auto fail = [&](const char* message) {
        out.reset();
        remove_quietly(temp);
        return Result<void>::failure(message, where);
    };
    const char* flush_message =
        size == 0 ? "Failed to flush empty output file." : "Failed to flush extracted file to disk.";

    if (size > 0) {
        in.clear();
        in.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
        if (!in) return fail("Failed to seek to source payload offset.");
        const std::uint64_t buffer_size = std::min(size, kCopyChunk);
        auto buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
        for (std::uint64_t remaining = size; remaining > 0;) {
            const std::uint64_t n = std::min(remaining, kCopyChunk);
            in.read(buffer.get(), static_cast<std::streamsize>(n));
            if (!in || static_cast<std::uint64_t>(in.gcount()) != n) {
                return fail("Unexpected EOF or read error while reading payload.");
            }
            if (std::fwrite(buffer.get(), 1, n, out.get()) != n) {
                return fail("Write error while writing extracted file.");
            }
            remaining -= n;
        }
    }
    if (std::fflush(out.get()) != 0) return fail(flush_message);
    if (std::fclose(out.release()) != 0) return fail(flush_message);

    // A rename replaces a link standing at `output` itself, never what it points to.
    // Without `replace`, a file that appeared at `output` since the check stays.
    if (replace) {
        std::error_code ec;
        fs::rename(temp, output, ec);
        if (ec) return fail("Failed to create output file.");
    } else if (!move_without_replacing(temp, output)) {
        return fail(errno == EEXIST ? kDestinationExists : "Failed to create output file.");
    }
    return Result<void>::success();
}

std::string item_failure_text(const ErrorInfo& error) {
    return error.detail.empty() ? error.message : error.message + " (" + error.detail + ")";
}

}  // namespace

Result<ExtractionResult> ImgExtractor::extract_items(const fs::path& archive, const std::vector<ExtractionItem>& items,
                                                     const fs::path& target_dir, const ExtractionOptions& options) {
    using R = Result<ExtractionResult>;
    std::error_code ec;
    if (!fs::is_directory(target_dir, ec)) {
        return R::failure("Target extraction directory does not exist.", path_to_utf8(target_dir));
    }

    std::ifstream archive_stream;
    std::uint64_t archive_size = 0;
    const bool needs_archive =
        std::any_of(items.begin(), items.end(), [](const ExtractionItem& item) { return !item.from_external; });
    if (needs_archive) {
        archive_size = fs::file_size(archive, ec);
        if (ec) return R::failure("Failed to query archive size.", ec.message());
        archive_stream.open(archive, std::ios::binary);
        if (!archive_stream.is_open()) return R::failure("Failed to open archive for extraction.", path_to_utf8(archive));
    }

    ExtractionResult result;
    result.requested = items.size();
    for (std::size_t i = 0; i < items.size(); ++i) {
        const ExtractionItem& item = items[i];
        if (options.cancel_flag != nullptr && options.cancel_flag->load()) {
            result.canceled = true;
            return R::success(std::move(result));
        }
        if (options.progress) options.progress(i + 1, items.size(), item.name);

        auto fail_item = [&](std::string message) {
            result.failures.push_back(ExtractionFailure{item.name, std::move(message)});
        };

        const Result<fs::path> target = build_safe_export_path(target_dir, item.name, options.sanitize_names);
        if (!target.is_ok()) {
            fail_item(item_failure_text(*target.error));
            continue;
        }
        if (something_exists(*target.value)) {
            if (!options.overwrite) {
                ++result.skipped;
                continue;
            }
            if (is_the_archive(*target.value, archive)) {
                fail_item(kTargetIsArchive);
                continue;
            }
        }

        Result<void> copied;
        if (item.from_external) {
            const std::uint64_t staged_size = fs::file_size(item.external_path, ec);
            if (ec) {
                fail_item("External staged source file cannot be read: " + ec.message());
                continue;
            }
            std::ifstream staged(item.external_path, std::ios::binary);
            if (!staged.is_open()) {
                fail_item("Failed to open external staged file.");
                continue;
            }
            copied = stream_copy_range(staged, 0, staged_size, *target.value, options.overwrite);
        } else {
            if (item.offset_bytes > archive_size || archive_size - item.offset_bytes < item.size_bytes) {
                fail_item("Entry payload extends beyond archive end of file.");
                continue;
            }
            copied = stream_copy_range(archive_stream, item.offset_bytes, item.size_bytes, *target.value,
                                       options.overwrite);
        }
        if (!copied.is_ok() && !options.overwrite && copied.error->message == kDestinationExists) {
            ++result.skipped;  // appeared at the target since the check
            continue;
        }
        if (!copied.is_ok()) {
            fail_item(copied.error->message);
            continue;
        }
        ++result.extracted;
    }
    return R::success(std::move(result));
}

Result<void> ImgExtractor::extract_entry_to_file(const fs::path& archive, const ImgEntry& entry,
                                                 const fs::path& output, bool overwrite) {
    using R = Result<void>;
    if (something_exists(output)) {
        if (!overwrite) return R::failure(kDestinationExists, path_to_utf8(output));
        if (is_the_archive(output, archive)) return R::failure(kTargetIsArchive, path_to_utf8(output));
    }

    std::error_code ec;
    const std::uint64_t archive_size = fs::file_size(archive, ec);
    if (ec) return R::failure("Failed to query archive size.", ec.message());

    const std::uint64_t offset = static_cast<std::uint64_t>(entry.offset_sectors) * kSectorSize;
    const std::uint64_t size = std::uint64_t{effective_size_sectors(entry)} * kSectorSize;
    if (offset > archive_size || archive_size - offset < size) {
        return R::failure("Entry bounds exceed archive file size.", entry.name);
    }

    std::ifstream in(archive, std::ios::binary);
    if (!in.is_open()) return R::failure("Failed to open archive for extraction.", path_to_utf8(archive));
    return stream_copy_range(in, offset, size, output, overwrite);
}

}  // namespace zedireve::core
