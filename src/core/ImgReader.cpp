#include "core/ImgReader.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>

#include "core/BinaryIO.h"
#include "fs/RangeReader.h"
#include "fs/Status.h"
#include "fs/SystemErrorText.h"

namespace zedireve::core {

namespace {

constexpr std::uint64_t kRecordsPerBatch = 1024;  // 32 KiB per read

ImgEntry parse_record(const std::uint8_t* rec, std::uint32_t index) {
    ImgEntry e;
    e.index = index;
    e.offset_sectors = read_u32_le(rec);
    e.streaming_size = read_u16_le(rec + 4);
    e.archive_size = read_u16_le(rec + 6);
    std::copy_n(rec + 8, kRawNameSize, reinterpret_cast<std::uint8_t*>(e.raw_name.data()));
    DecodedName decoded = decode_raw_filename(e.raw_name);
    e.name = std::move(decoded.text);
    e.name_terminated = decoded.terminated;
    e.name_has_trailing_bytes = decoded.has_trailing_bytes;
    e.extension = extract_extension_lower(e.name);
    e.category = classify_extension(e.extension);
    return e;
}

fs::Result<ImgArchiveData> read_directory(const std::filesystem::path& path, fs::RangeReader& in);

}  // namespace

fs::Result<ImgArchiveData> ImgReader::read(const std::filesystem::path& path) {
    fs::RangeReader in;
    return read(path, in);
}

fs::Result<ImgArchiveData> ImgReader::read(const std::filesystem::path& path, fs::RangeReader& in) {
    // A directory of millions of records may not fit in memory: that is a
    // failure to report, never the end of the program.
    try {
        return read_directory(path, in);
    } catch (const std::bad_alloc&) {
        return fs::Result<ImgArchiveData>::failure(kNotEnoughMemory, fs::path_to_utf8(path));
    }
}

namespace {

// The archive at `path` opened into `in`: its size, taken through the open
// file, which the name may no longer lead to.
fs::Result<std::uint64_t> open_sized(const std::filesystem::path& path, fs::RangeReader& in) {
    using R = fs::Result<std::uint64_t>;
    std::error_code ec;
    const auto st = fs::status_of(path, ec);
    // Only a name that leads nowhere is missing; a folder closed to the user or
    // a disk whose driver has gone is not, and the system says which it is.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        return R::failure("Failed to access archive file.", fs::named_reason(fs::path_to_utf8(path), fs::system_error_text(ec)));
    if (!std::filesystem::exists(st)) return R::failure("Archive file does not exist.", fs::path_to_utf8(path));
    if (!std::filesystem::is_regular_file(st))
        return R::failure(std::string(fs::kNotRegularFileText) + ".", fs::path_to_utf8(path));
    // Held by another program without sharing, on Windows: the system's own code says so.
    if (!in.open(path))
        return R::failure("Failed to open archive for reading.",
                          fs::named_reason(fs::path_to_utf8(path), fs::system_error_text(in.error_code())));
    std::uint64_t size = 0;
    if (!in.size(size)) return R::failure("Failed to query archive file size.", fs::system_error_text(errno));
    return R::success(size);
}

// A file shorter than a header: what it holds, byte by byte, so that a file
// cut shorter since it was sized keeps what it still has.
void read_short_file(const fs::RangeReader& in, ImgArchiveData& data) {
    std::array<std::uint8_t, kImgHeaderSize> header{};
    const std::uint64_t size = data.file_size_bytes;
    std::size_t got = 0;
    while (got < size && in.read_at(got, header.data() + got, 1)) ++got;
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(size, 4); ++i) {
        data.magic |= static_cast<std::uint32_t>(header[i]) << (8 * i);
    }
    data.directory_bytes.assign(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(got));
}

// The records a VER2 header (in `data.directory_bytes`) announces, read
// straight into the kept bytes and parsed from there. The count is bounded
// by the bytes present before it sizes anything.
void read_records(const fs::RangeReader& in, ImgArchiveData& data) {
    std::uint64_t to_read = data.declared_entry_count;
    const std::uint64_t after_header = data.file_size_bytes - kImgHeaderSize;
    if (to_read > after_header / kImgRecordSize) {
        data.directory_truncated = true;
        to_read = after_header / kImgRecordSize;
    }
    data.entries.reserve(static_cast<std::size_t>(to_read));

    std::vector<std::uint8_t>& bytes = data.directory_bytes;
    bytes.resize(static_cast<std::size_t>(kImgHeaderSize + to_read * kImgRecordSize));
    std::size_t at = kImgHeaderSize;
    while (to_read > 0) {
        const std::uint64_t records = std::min(to_read, kRecordsPerBatch);
        const auto batch = static_cast<std::size_t>(records * kImgRecordSize);
        if (!in.read_at(at, bytes.data() + at, batch)) {
            data.directory_truncated = true;
            break;
        }
        for (std::uint64_t r = 0; r < records; ++r) {
            data.entries.push_back(
                parse_record(bytes.data() + at + r * kImgRecordSize, static_cast<std::uint32_t>(data.entries.size())));
        }
        at += batch;
        to_read -= records;
    }
    bytes.resize(at);
}

fs::Result<ImgArchiveData> read_directory(const std::filesystem::path& path, fs::RangeReader& in) {
    using R = fs::Result<ImgArchiveData>;
    const fs::Result<std::uint64_t> opened = open_sized(path, in);
    if (!opened.is_ok()) return R::failure(*opened.error);

    ImgArchiveData data;
    data.path = path;
    data.file_size_bytes = *opened.value;
    if (data.file_size_bytes < kImgHeaderSize) {
        read_short_file(in, data);
        return R::success(std::move(data));
    }

    std::array<std::uint8_t, kImgHeaderSize> header{};
    errno = 0;  // what a failed read leaves here is its reason
    if (!in.read_at(0, header.data(), kImgHeaderSize)) {
        const std::string reason = errno != 0 ? fs::system_error_text(errno) : "unexpected end of file";
        return R::failure("I/O error while reading IMG header.", fs::named_reason(fs::path_to_utf8(path), reason));
    }
    data.header_complete = true;
    data.magic = read_u32_le(header.data());
    data.declared_entry_count = read_u32_le(header.data() + 4);
    data.directory_bytes.assign(header.begin(), header.end());
    if (data.magic == kVer2Magic) read_records(in, data);
    return R::success(std::move(data));
}

}  // namespace

}  // namespace zedireve::core
