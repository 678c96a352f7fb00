/*
 * Holds the read logic shared by the platform forms. read_opened_file either fills a buffer sized
 * from the open file or, when that size is 0, grows the buffer in 64 KiB steps until read_some
 * gives nothing. The Result overload maps each WholeFileFailure to the caller's sentence and the
 * detail that sentence takes.
 */
#include "fs/WholeFile.h"

#include <cerrno>
#include <new>

#include "fs/RangeReader.h"
#include "fs/SystemErrorText.h"

namespace zedireve::fs {

namespace {

// `size` zero bytes to read a file into, or OutOfMemory.
WholeFile whole_file_of_size(std::uint64_t size) {
    WholeFile result;
    try {
        // A bad_alloc here comes back as OutOfMemory instead of escaping; resize zero-fills the
        // new bytes.
        result.bytes.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        return WholeFile::refused(WholeFileFailure::OutOfMemory, ENOMEM);
    }
    return result;
}

// What `read_some` gives until it gives none: a size of 0 says nothing (/proc, /sys).
WholeFile read_to_end(std::uint64_t max_bytes, const std::function<long long(void*, std::size_t)>& read_some) {
    constexpr std::size_t kStep = 64 * 1024;
    WholeFile result;
    std::size_t done = 0;
    for (;;) {
        try {
            // Keeps at least kStep free bytes past done. For example, after 100 KiB read into a
            // 128 KiB buffer only 28 KiB are free, so the buffer grows to 164 KiB.
            if (result.bytes.size() - done < kStep) result.bytes.resize(done + kStep);
        } catch (const std::bad_alloc&) {
            return WholeFile::refused(WholeFileFailure::OutOfMemory, ENOMEM);
        }
        const long long n = read_some(result.bytes.data() + done, result.bytes.size() - done);
        // errno is read at once, before anything else can overwrite it.
        if (n < 0) return WholeFile::refused(WholeFileFailure::ReadFailed, errno);
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
        // Checked after each read, so up to one read past max_bytes is taken before refusal;
        // exactly max_bytes still passes.
        if (done > max_bytes) return WholeFile::refused(WholeFileFailure::TooLarge, EFBIG);
    }
    // Cuts off the unfilled tail of the last step.
    result.bytes.resize(done);
    return result;
}

}  // namespace

namespace detail {

WholeFile read_opened_file(std::uint64_t size, std::uint64_t max_bytes,
                           const std::function<long long(void*, std::size_t)>& read_some) {
    // A size of 0 is not taken to mean empty, so the file is read until its end.
    if (size == 0) return read_to_end(max_bytes, read_some);
    WholeFile result = whole_file_of_size(size);
    if (!result.ok()) return result;
    // Stops at the opened size; bytes added later are not read.
    for (std::size_t done = 0; done < result.bytes.size();) {
        const long long n = read_some(result.bytes.data() + done, result.bytes.size() - done);
        // 0: the file shrank since it was opened.
        if (n <= 0) return WholeFile::refused(WholeFileFailure::ReadFailed, n < 0 ? errno : 0);
        done += static_cast<std::size_t>(n);
    }
    return result;
}

}  // namespace detail

std::string WholeFile::error_text() const {
    // A folder keeps its errno text; pipes, sockets and devices get the shared refusal text.
    if (failure == WholeFileFailure::NotRegular && error_number != EISDIR) return kNotRegularFileText;
    return system_error_text(error_number);
}

Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                  const WholeFileMessages& messages) {
    using R = Result<std::vector<std::uint8_t>>;
    WholeFile file = read_whole_file(path, max_bytes);
    switch (file.failure) {
        case WholeFileFailure::None: return R::success(std::move(file.bytes));
        case WholeFileFailure::Missing:
        case WholeFileFailure::NotRegular:
            return R::failure(messages.status_failed, file.error_text());
        case WholeFileFailure::TooLarge: return R::failure(messages.too_large, "");
        case WholeFileFailure::OpenFailed: return R::failure(messages.open_failed, path_to_utf8(path));
        case WholeFileFailure::OutOfMemory: return R::failure(messages.out_of_memory, path_to_utf8(path));
        case WholeFileFailure::ReadFailed: break;
    }
    // Reached by ReadFailed.
    return R::failure(messages.read_failed, "");
}

}  // namespace zedireve::fs
