#include "core/rw/ImageExporter.h"

#include <cstdlib>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "fs/FileOutput.h"
#include "fs/Status.h"
#include "stb_image_write.h"

// Part of the library's implementation but missing from its public declarations.
extern "C" unsigned char* stbi_write_png_to_mem(const unsigned char* pixels, int stride_bytes, int x, int y, int n,
                                                int* out_len);

namespace zedireve::core::rw {

namespace {

// Collects the encoded image. The encoders are C code, so running out of memory
// while appending must not unwind through them: it is noted and reported after.
struct EncodedBytes {
    std::vector<std::uint8_t> bytes;  // the image file's bytes so far
    bool out_of_memory = false;       // an append failed; the bytes are incomplete
};

void write_callback(void* context, void* data, int size) {
    if (data == nullptr || size <= 0) return;
    auto* sink = static_cast<EncodedBytes*>(context);
    const auto* first = static_cast<const std::uint8_t*>(data);
    try {
        sink->bytes.insert(sink->bytes.end(), first, first + size);
    } catch (const std::bad_alloc&) {
        sink->out_of_memory = true;
    }
}

// Returns false when the encoder reports failure or the format is unknown.
bool encode(const TxdMipLevel& mip, ImageExportFormat format, EncodedBytes& sink) {
    const int w = mip.width, h = mip.height;
    switch (format) {
    case ImageExportFormat::Png: {
        int length = 0;
        unsigned char* png = stbi_write_png_to_mem(mip.rgba.data(), w * 4, w, h, 4, &length);
        if (png == nullptr) return false;
        write_callback(&sink, png, length);
        std::free(png);
        return true;
    }
    case ImageExportFormat::Tga: return stbi_write_tga_to_func(write_callback, &sink, w, h, 4, mip.rgba.data()) != 0;
    case ImageExportFormat::Bmp: return stbi_write_bmp_to_func(write_callback, &sink, w, h, 4, mip.rgba.data()) != 0;
    }
    return false;
}

}  // namespace

const char* image_export_extension(ImageExportFormat format) {
    switch (format) {
    case ImageExportFormat::Tga: return ".tga";
    case ImageExportFormat::Bmp: return ".bmp";
    default: return ".png";
    }
}

fs::Result<void> ImageExporter::export_mip_to_file(const TxdMipLevel& mip, const std::filesystem::path& path,
                                               ImageExportFormat format) {
    const std::uint64_t expected = std::uint64_t{mip.width} * mip.height * 4;
    if (mip.width == 0 || mip.height == 0 || mip.rgba.size() != expected) {
        return fs::Result<void>::failure("Invalid mipmap dimensions or RGBA8 buffer size.", "");
    }

    EncodedBytes sink;
    sink.bytes.reserve(expected);
    if (!encode(mip, format, sink) || sink.out_of_memory || sink.bytes.empty()) {
        return fs::Result<void>::failure("Failed to encode image bytes for export.", "");
    }

    // Written beside the target and renamed over it when complete: a link at
    // the target is replaced, never followed, and a failed write leaves the
    // old file as it was and no temporary file.
    fs::FileOutput out;
    // The path and the system's reason: on Windows a file another program
    // holds refuses the rename with the move's own code.
    const auto failed = [&](const char* message) {
        return fs::Result<void>::failure(message, fs::named_reason(fs::path_to_utf8(path), fs::system_error_text(out.error_code())));
    };
    // A file written over keeps its rights; a new name gets what `touch` gives there.
    if (!fs::create_in_place_of(out, path, ".imagetmp"))
        return failed("Failed to open output image file for writing.");
    if (!out.write(sink.bytes.data(), sink.bytes.size()) || !out.sync() || !out.close()) {
        return fs::Result<void>::failure("Write error while saving exported image.", fs::path_to_utf8(path));
    }
    // The new image is whole by now: what fails is putting it in the old one's place.
    std::error_code ec;
    const bool replacing = std::filesystem::exists(fs::link_status_of(path, ec));
    if (!out.commit(true)) {
        return failed(replacing ? "Failed to replace existing image file."
                                : "Failed to move exported image into place.");
    }
    return fs::Result<void>::success();
}

}  // namespace zedireve::core::rw
