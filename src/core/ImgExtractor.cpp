#include "core/ImgExtractor.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <system_error>
#include <unordered_map>

#include "core/BinaryIO.h"
#include "core/FileOutput.h"
#include "core/ImgFilename.h"

namespace zedireve::core {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kCopyChunk = 65536;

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

// Copies `size` bytes of `in` from `offset` into `output` through a temporary
// file beside it (FileOutput): on any failure the temporary file is gone and
// whatever stood at `output` is untouched. Without `replace`, a file that
// appeared at `output` since the check stays. The detail of a failure is the
// system error text, or empty when the system reported none.
Result<void> stream_copy_range(std::ifstream& in, std::uint64_t offset, std::uint64_t size,
                               const fs::path& output, bool replace) {
    FileOutput out;
    auto fail = [&](const char* message, bool system_error) {
        const std::string detail = system_error ? out.error_text() : std::string();
        out.discard();
        return Result<void>::failure(message, detail);
    };
    if (!out.create(output, ".extracttmp")) return fail("Failed to create output file.", true);
    const char* flush_message =
        size == 0 ? "Failed to flush empty output file." : "Failed to flush extracted file to disk.";

    if (size > 0) {
        in.clear();
        in.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
        if (!in) return fail("Failed to seek to source payload offset.", false);
        const std::uint64_t buffer_size = std::min(size, kCopyChunk);
        auto buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
        for (std::uint64_t remaining = size; remaining > 0;) {
            const std::uint64_t n = std::min(remaining, kCopyChunk);
            in.read(buffer.get(), static_cast<std::streamsize>(n));
            if (!in || static_cast<std::uint64_t>(in.gcount()) != n) {
                return fail("Unexpected EOF or read error while reading payload.", false);
            }
            if (!out.write(buffer.get(), n)) return fail("Write error while writing extracted file.", true);
            remaining -= n;
        }
    }
    if (!out.close()) return fail(flush_message, true);

    // A rename replaces a link standing at `output` itself, never what it points to.
    if (!out.commit(replace)) {
        const bool exists = !replace && out.error_number() == EEXIST;
        return Result<void>::failure(exists ? kDestinationExists : "Failed to create output file.",
                                     exists ? std::string() : out.error_text());
    }
    return Result<void>::success();
}

// The item's message: the error's message, then its detail in brackets when there is one.
std::string item_failure_text(const ErrorInfo& error) {
    return error.detail.empty() ? error.message : error.message + " (" + error.detail + ")";
}

// "name_N.ext": the number goes before the extension (the part after the last
// dot, when that dot is neither first nor last).
std::string numbered_name(const std::string& file_name, std::uint64_t number) {
    const std::size_t dot = file_name.rfind('.');
    const bool has_extension = dot != std::string::npos && dot != 0 && dot + 1 != file_name.size();
    const std::size_t stem = has_extension ? dot : file_name.size();
    return file_name.substr(0, stem) + "_" + std::to_string(number) + file_name.substr(stem);
}

// File names this run has written, folded to lower case, and whether each was
// a repaired name. A repaired name must not take the place of another payload
// of the same run: when either side of a clash is repaired, the newcomer is
// numbered. Files that stood in the folder before the run are not in here.
class WrittenNames {
public:
    // The file name to write for `file_name`.
    std::string choose(const std::string& file_name, bool repaired) const {
        const auto it = names.find(to_ascii_lower(file_name));
        if (it == names.end() || !(repaired || it->second)) return file_name;
        for (std::uint64_t n = 2;; ++n) {
            std::string candidate = numbered_name(file_name, n);
            if (!names.contains(to_ascii_lower(candidate))) return candidate;
        }
    }
    void add(const std::string& file_name, bool repaired) {
        const auto [it, inserted] = names.try_emplace(to_ascii_lower(file_name), repaired);
        if (!inserted) it->second = it->second || repaired;
    }

private:
    std::unordered_map<std::string, bool> names;
};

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
    WrittenNames written;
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
        const std::string safe_name = target.value->filename().string();
        const bool repaired = safe_name != item.name;
        const std::string file_name = written.choose(safe_name, repaired);
        const fs::path path = target.value->parent_path() / file_name;
        if (something_exists(path)) {
            if (!options.overwrite) {
                ++result.skipped;
                continue;
            }
            if (is_the_archive(path, archive)) {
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
            copied = stream_copy_range(staged, 0, staged_size, path, options.overwrite);
        } else {
            if (item.offset_bytes > archive_size || archive_size - item.offset_bytes < item.size_bytes) {
                fail_item("Entry payload extends beyond archive end of file.");
                continue;
            }
            copied = stream_copy_range(archive_stream, item.offset_bytes, item.size_bytes, path, options.overwrite);
        }
        if (!copied.is_ok() && !options.overwrite && copied.error->message == kDestinationExists) {
            ++result.skipped;  // appeared at the target since the check
            continue;
        }
        if (!copied.is_ok()) {
            fail_item(item_failure_text(*copied.error));
            continue;
        }
        written.add(file_name, repaired);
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
    const Result<void> copied = stream_copy_range(in, offset, size, output, overwrite);
    if (copied.is_ok()) return copied;
    // The output path first, then the system's reason when there is one.
    const std::string& cause = copied.error->detail;
    return R::failure(copied.error->message, path_to_utf8(output) + (cause.empty() ? "" : ": " + cause));
}

}  // namespace zedireve::core
