/*
 * Builds VER2 archive images in memory or on disk from a RawImg description that a test fills
 * through the chained record, payload and entry calls. content_bytes lays out header, 32-byte
 * records and payloads, raw_img_size decides the final length, and raw_img_bytes or write_raw_img
 * then cut or pad the content to that length. write_raw_img pads with a hole made by resizing the
 * file, not by writing zeros. The remaining helpers read and write whole files, make recognisable
 * payloads and give each test its own temporary folder.
 */
#include "support/RawImgWriter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unistd.h>

namespace zedireve::test {

namespace {

// Little-endian: 0x11223344 becomes 44 33 22 11.
void put_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// Header, records and payloads, without the final rounding, cut or extension.
Bytes content_bytes(const RawImg& img) {
    // The buffer reaches the last record or the furthest payload byte, whichever is later;
    // raw_img_size repeats this sum, so the two must stay in step.
    std::uint64_t end = 8 + 32 * std::uint64_t{img.records.size()};
    for (const RawPayload& p : img.payloads) end = std::max(end, p.sector * kRawSector + p.bytes.size());
    Bytes out(static_cast<std::size_t>(end), 0);
    std::copy(img.magic.begin(), img.magic.end(), out.begin());
    // An explicit declared_count is written even when it disagrees with the number of records.
    put_u32(out.data() + 4, img.declared_count.value_or(static_cast<std::uint32_t>(img.records.size())));
    std::uint8_t* rec = out.data() + 8;
    for (const RawImgRecord& r : img.records) {
        put_u32(rec, r.offset_sectors);
        put_u16(rec + 4, r.streaming_size);
        put_u16(rec + 6, r.archive_size);
        // The name fills bytes 8 to 31 of the record, so the 32-byte stride is exact.
        std::copy(r.name.begin(), r.name.end(), rec + 8);
        rec += 32;
    }
    // Payloads are copied in order, so where two overlap the later one wins; they may also overlap
    // the header or records.
    for (const RawPayload& p : img.payloads) {
        std::copy(p.bytes.begin(), p.bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(p.sector * kRawSector));
    }
    return out;
}

// 2049 gives (2049 + 2047) / 2048 = 2 sectors, 4096 bytes; 0 stays 0 and 2048 stays 2048.
std::uint64_t rounded_to_sector(std::uint64_t n) { return (n + kRawSector - 1) / kRawSector * kRawSector; }

}  // namespace

RawName raw_name_field(std::string_view text) {
    RawName field{};
    // Text longer than 24 bytes is cut to its first 24.
    std::copy_n(text.begin(), std::min<std::size_t>(text.size(), field.size()), field.begin());
    return field;
}

RawImg& RawImg::record(const RawName& name, std::uint32_t offset_sectors, std::uint16_t streaming_size,
                       std::uint16_t archive_size) {
    records.push_back(RawImgRecord{offset_sectors, streaming_size, archive_size, name});
    return *this;
}

RawImg& RawImg::record(std::string_view name, std::uint32_t offset_sectors, std::uint16_t streaming_size,
                       std::uint16_t archive_size) {
    return record(raw_name_field(name), offset_sectors, streaming_size, archive_size);
}

RawImg& RawImg::payload(std::uint64_t sector, Bytes bytes) {
    payloads.push_back(RawPayload{sector, std::move(bytes)});
    return *this;
}

RawImg& RawImg::entry(std::string_view name, std::uint32_t offset_sectors, Bytes bytes) {
    // Rounds the byte count up to whole sectors: 5000 bytes gives 3.
    const auto sectors = static_cast<std::uint16_t>((bytes.size() + kRawSector - 1) / kRawSector);
    record(name, offset_sectors, sectors);
    return payload(offset_sectors, std::move(bytes));
}

std::uint64_t raw_img_size(const RawImg& img) {
    // An explicit file_size is returned as is, smaller or larger than the content.
    if (img.file_size) return *img.file_size;
    // Two records and no payloads end at 8 + 64 = 72, which rounds to 2048.
    std::uint64_t end = 8 + 32 * std::uint64_t{img.records.size()};
    for (const RawPayload& p : img.payloads) end = std::max(end, p.sector * kRawSector + p.bytes.size());
    return rounded_to_sector(end);
}

Bytes raw_img_bytes(const RawImg& img) {
    Bytes out = content_bytes(img);
    // Either cuts the content to the size or extends it with zeros.
    out.resize(static_cast<std::size_t>(raw_img_size(img)), 0);
    return out;
}

void write_raw_img(const std::filesystem::path& path, const RawImg& img) {
    Bytes content = content_bytes(img);
    const std::uint64_t size = raw_img_size(img);
    if (content.size() > size) content.resize(static_cast<std::size_t>(size));
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        if (!out) throw std::runtime_error("cannot write fixture " + path.string());
    }
    if (size > content.size()) {
        std::error_code ec;
        // Growing the file here leaves the zero tail unwritten, so it can stay sparse on disk.
        std::filesystem::resize_file(path, size, ec);
        if (ec) throw std::runtime_error("cannot extend fixture " + path.string() + ": " + ec.message());
    }
}

Bytes read_file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file_bytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes pattern_bytes(std::size_t count, std::uint8_t seed) {
    Bytes out(count);
    // Seed 3 gives 3, 10, 17, and the sequence wraps modulo 256.
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
    return out;
}

ScratchDir::ScratchDir() {
    static std::atomic<unsigned> counter{0};
    std::error_code ec;
    const auto base = std::filesystem::temp_directory_path(ec);
    if (ec) throw std::runtime_error("no temp directory: " + ec.message());
    // Process id, clock ticks and a per-process counter together keep two directories made in the
    // same process or at the same tick from colliding.
    path = base / ("zedireve-test-" + std::to_string(::getpid()) + "-" +
                   std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
                   std::to_string(counter++));
    std::filesystem::create_directories(path, ec);
    if (ec) throw std::runtime_error("cannot create " + path.string() + ": " + ec.message());
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // Errors are swallowed so a destructor never throws.
    std::filesystem::remove_all(path, ec);
}

}  // namespace zedireve::test
