/*
 * Planning helpers for the texture-dictionary view: they decide which textures are listed and in
 * what order, the pixels and placement of a preview, how many thumbnails to upload per step, what
 * a texture export writes, and the toast that reports its outcome. Each takes the dictionary or a
 * mip level by const reference and returns a new value. Indices into dictionary.textures are
 * shared by all of them: the visible list, the thumbnail batch bounds and the export items all
 * refer to textures by position.
 */
#include "ui/TxdBenchPlan.h"

#include <algorithm>

#include "app/Localization.h"
#include "core/ImgFilename.h"
#include "platform/Platform.h"
#include "ui/ViewSupport.h"

namespace zedireve::ui {
namespace stdfs = std::filesystem;
using core::rw::TxdDictionary;
using core::rw::TxdMipLevel;
using core::rw::TxdTexture;

// --- visible list ---

namespace {

// Buckets test the larger side only, so 64x256 counts as 256; sides between buckets, such as 100
// or 300, match only the default case with no filter.
bool in_dimension_bucket(const TxdTexture& texture, int dimension_filter) {
    const unsigned larger = std::max(texture.width, texture.height);
    switch (dimension_filter) {
        case kTxdDimLe64: return larger <= 64;
        case kTxdDim128: return larger == 128;
        case kTxdDim256: return larger == 256;
        case kTxdDimGe512: return larger >= 512;
        default: return true;
    }
}

// The cast comes before the multiply, so the area is computed in 32-bit unsigned arithmetic; the
// size order compares this area, not the length of the data.
std::uint32_t base_area(const TxdTexture& texture) {
    return static_cast<std::uint32_t>(texture.width) * texture.height;
}

}  // namespace

std::vector<std::size_t> build_visible_textures(const TxdDictionary& dictionary, std::string_view search,
                                                int dimension_filter, int sort_mode) {
    const std::vector<TxdTexture>& textures = dictionary.textures;
    // An empty search matches every texture; the needle is lower-cased so that matching ignores
    // ASCII case.
    const std::string needle = core::to_ascii_lower(search);
    // Lower-cased names, made once per call: the search and the name order both use them.
    std::vector<std::string> lower(textures.size());
    // Names are lower-cased only when the search or the name order reads them; otherwise `lower`
    // stays a vector of empty strings.
    const bool need_names = !needle.empty() || sort_mode == kTxdSortName;

    std::vector<std::size_t> visible;
    visible.reserve(textures.size());
    for (std::size_t i = 0; i < textures.size(); ++i) {
        if (need_names) lower[i] = core::to_ascii_lower(textures[i].name);
        // Filters apply in order: the substring search first, then the size bucket.
        if (!needle.empty() && lower[i].find(needle) == std::string::npos) continue;
        if (!in_dimension_bucket(textures[i], dimension_filter)) continue;
        visible.push_back(i);
    }

    // std::sort is not stable, so textures with equal lower-cased names or equal areas may come
    // out in any order; any other sort_mode keeps dictionary order.
    if (sort_mode == kTxdSortName) {
        std::sort(visible.begin(), visible.end(), [&](std::size_t a, std::size_t b) { return lower[a] < lower[b]; });
    } else if (sort_mode == kTxdSortSize) {
        // Larger area comes first, so 256x256 (65536) sorts before 512x64 (32768).
        std::sort(visible.begin(), visible.end(),
                  [&](std::size_t a, std::size_t b) { return base_area(textures[a]) > base_area(textures[b]); });
    }
    return visible;
}

// --- preview ---

namespace {

// A level is drawable only with nonzero sides and exactly width*height*4 bytes, so 4x2 needs 32;
// any other length gives an empty preview.
bool level_is_whole(const TxdMipLevel& level) {
    return level.width != 0 && level.height != 0 &&
           level.rgba.size() == static_cast<std::size_t>(level.width) * level.height * 4;
}

}  // namespace

std::vector<std::uint8_t> make_preview_pixels(const TxdMipLevel& level, int mode) {
    if (!level_is_whole(level)) return {};
    // Works on a copy, so the level's own pixels stay unchanged; a mode other than the two below
    // returns the copy as it is.
    std::vector<std::uint8_t> pixels = level.rgba;
    if (mode == kTxdChannelRgb) {
        // RGB mode forces alpha to opaque so that transparent texels show their colour.
        for (std::size_t p = 0; p < pixels.size(); p += 4) pixels[p + 3] = 255;
    } else if (mode == kTxdChannelAlpha) {
        // Alpha mode shows alpha as grey: a texel with alpha 128 becomes (128,128,128,255).
        for (std::size_t p = 0; p < pixels.size(); p += 4) {
            const std::uint8_t a = pixels[p + 3];
            pixels[p] = a;
            pixels[p + 1] = a;
            pixels[p + 2] = a;
            pixels[p + 3] = 255;
        }
    }
    return pixels;
}

PreviewPlacement place_preview_image(std::uint16_t pw, std::uint16_t ph, float area_w, float area_h, bool fit,
                                     float zoom) {
    PreviewPlacement place;
    // Without fit, or when the area or the image is too small to fit, the size is the pixel size
    // times zoom.
    place.w = pw * zoom;
    place.h = ph * zoom;
    if (fit && area_w > 16.0f && area_h > 16.0f && pw != 0 && ph != 0) {
        // The fit scale leaves a 24-pixel margin on each axis, takes the tighter axis and is
        // floored at kMinFitScale; a 256x128 image in a 536x300 area gets min(2, 2.16) = 2, so
        // 512x256, and zoom is ignored.
        const float scale = std::max(kMinFitScale, std::min((area_w - 24.0f) / pw, (area_h - 24.0f) / ph));
        place.w = pw * scale;
        place.h = ph * scale;
    }
    // Centred in the area, but never at a negative offset when the image is larger than the area;
    // 512x256 in 536x300 lands at (12, 22).
    place.x = std::max(0.0f, (area_w - place.w) / 2.0f);
    place.y = std::max(0.0f, (area_h - place.h) / 2.0f);
    return place;
}

// Index 2 of a 64x32 level gives "Mip 2 (64x32)".
std::string mip_label(std::size_t index, const TxdMipLevel& level) {
    return "Mip " + std::to_string(index) + " (" + std::to_string(level.width) + "x" + std::to_string(level.height) +
           ")";
}

// --- thumbnails ---

std::size_t thumbnail_upload_bytes(const TxdTexture& texture) {
    // A thumbnail uploads only the first mip, so that level's RGBA length is its cost; unsupported
    // or mip-less textures cost 0.
    if (!texture.is_supported || texture.mips.empty()) return 0;
    return texture.mips.front().rgba.size();
}

ThumbnailBatch plan_thumbnail_batch(const TxdDictionary& dictionary, std::size_t next, std::size_t budget_bytes) {
    // The batch covers [next, end); the caller resumes from end on the next step, and when next is
    // already past the last texture the batch is empty.
    ThumbnailBatch batch{next, 0};
    bool took_one = false;
    for (; batch.end < dictionary.textures.size(); ++batch.end) {
        const std::size_t bytes = thumbnail_upload_bytes(dictionary.textures[batch.end]);
        // Textures with no upload bytes are passed over without counting, so they never stop a
        // batch.
        if (bytes == 0) continue;
        // The first texture is always taken, even when it alone exceeds the budget, so each batch
        // makes progress; with a budget of 100 and sizes 60, 40, 10, the first two are taken,
        // since 100 is not over the budget, and the batch stops before the third.
        if (took_one && batch.bytes + bytes > budget_bytes) break;
        took_one = true;
        batch.bytes += bytes;
    }
    return batch;
}

// --- export ---

std::vector<app::TextureExportItem> plan_texture_export(const TxdDictionary& dictionary, bool all,
                                                        const std::unordered_set<std::size_t>& selected,
                                                        std::size_t focused, std::size_t mip_level,
                                                        core::rw::ImageExportFormat format) {
    const std::string extension = core::rw::image_export_extension(format);
    std::vector<app::TextureExportItem> plan;
    for (std::size_t i = 0; i < dictionary.textures.size(); ++i) {
        // With `all` every texture is planned; otherwise only the selected indices are, in
        // dictionary order whatever the set's order.
        if (!all && !selected.contains(i)) continue;
        const TxdTexture& texture = dictionary.textures[i];
        app::TextureExportItem item;
        item.texture_index = i;
        // An unnamed texture goes by the name its file would have.
        const std::string name = texture.name.empty() ? "texture_" + std::to_string(i) : texture.name;
        // Textures that cannot be written still get an item, carrying a failure reason and no file
        // name.
        if (!texture.is_supported || texture.mips.empty()) {
            item.failure = fs::named_reason(name, texture.unsupported_reason);
        } else {
            item.writable = true;
            item.file_name = name + extension;
            // The chosen mip level is used only for the focused texture of a selection export and
            // only if that level exists; otherwise item.level keeps its default.
            if (!all && i == focused && mip_level < texture.mips.size()) item.level = mip_level;
        }
        plan.push_back(std::move(item));
    }
    return plan;
}

ExportToast texture_export_toast(const app::TextureExportOutcome& outcome, std::string_view extension) {
    app::LocalizationManager& loc = ui::loc();
    // A canceled export is reported first, whatever its counts; the flag after the detail is set
    // only when some texture failed.
    if (outcome.canceled) {
        return {loc.tr("toast.txd_export_canceled"),
                loc.trf("toast.txd_export_canceled_detail", {{"written", std::to_string(outcome.exported)},
                                                             {"skipped", std::to_string(outcome.skipped)},
                                                             {"failed", std::to_string(outcome.failed)}}),
                outcome.failed != 0, true};
    }
    if (outcome.failed == 0) {
        return {loc.tr("toast.txd_export_ok"),
                loc.trf("toast.txd_export_ok_detail",
                        {{"count", std::to_string(outcome.exported)}, {"ext", std::string(extension)}}),
                false};
    }
    // On partial failure the detail is the last failure message alone, so earlier failures are not
    // listed.
    return {loc.trf("toast.txd_export_partial",
                    {{"exported", std::to_string(outcome.exported)}, {"failed", std::to_string(outcome.failed)}}),
            outcome.last_failure, true};
}

}  // namespace zedireve::ui
