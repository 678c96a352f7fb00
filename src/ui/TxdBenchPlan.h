#pragma once
// Plain functions of the texture bench, apart from drawing and OpenGL:
//   visible list     search, size bucket and order of the card grid
//   preview          channel conversion, image placement, level labels
//   thumbnails       how many thumbnails one frame uploads
//   export           the plan of files and the toast of the run

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/TextureExport.h"
#include "core/rw/ImageExporter.h"
#include "core/rw/TxdParser.h"

namespace zedireve::ui {

// --- visible list ---

// Size buckets of the grid filter (dimension_filter); any other value keeps all.
enum TxdDimensionFilter : int {
    kTxdDimAll = 0,    // every texture
    kTxdDimLe64 = 1,   // larger side <= 64
    kTxdDim128 = 2,    // larger side == 128
    kTxdDim256 = 3,    // larger side == 256
    kTxdDimGe512 = 4,  // larger side >= 512
};

// Grid orders (sort_mode); any other value keeps dictionary order.
enum TxdSortMode : int {
    kTxdSortDisk = 0,  // dictionary order
    kTxdSortName = 1,  // ascending lower-cased name, byte by byte
    kTxdSortSize = 2,  // descending base-level area
};

// Indices of the textures the grid shows, in display order. The search text is
// matched as a substring of the name with A-Z folded on both sides.
std::vector<std::size_t> build_visible_textures(const core::rw::TxdDictionary& dictionary, std::string_view search,
                                                int dimension_filter, int sort_mode);

// --- preview ---

// Channel modes of the preview (channel_mode); any other value shows RGBA.
enum TxdChannelMode : int {
    kTxdChannelRgba = 0,   // pixels as stored
    kTxdChannelRgb = 1,    // alpha forced to 255
    kTxdChannelAlpha = 2,  // alpha as grey, opaque
};

// The pixels the preview uploads for `level` in `mode`: one converted copy.
// Empty when the level has a zero side or its buffer is not width x height x 4.
std::vector<std::uint8_t> make_preview_pixels(const core::rw::TxdMipLevel& level, int mode);

// Where the preview image goes inside an image area of area_w x area_h.
struct PreviewPlacement {
    float x = 0.0f;  // offset from the area's top-left corner, never negative
    float y = 0.0f;
    float w = 0.0f;  // drawn size
    float h = 0.0f;
};

// Smallest scale the fit uses, so a tiny area never gives an empty or mirrored image.
inline constexpr float kMinFitScale = 0.01f;

// An image of pw x ph pixels (the shown level's size): scaled by `zoom`, or with
// `fit` (and both area sides above 16) scaled to the area less 24 pixels; centred.
PreviewPlacement place_preview_image(std::uint16_t pw, std::uint16_t ph, float area_w, float area_h, bool fit,
                                     float zoom);

// "Mip 1 (128x64)": the level combo's item for level `index`.
std::string mip_label(std::size_t index, const core::rw::TxdMipLevel& level);

// --- thumbnails ---

// Bytes a thumbnail upload of this texture takes: its level 0, or 0 when it has no decoded level.
std::size_t thumbnail_upload_bytes(const core::rw::TxdTexture& texture);

// Level-0 bytes one frame may upload as thumbnails: one 512 x 512 level, or several
// smaller ones. A new texture of that size costs llvmpipe several milliseconds.
inline constexpr std::size_t kThumbnailFrameBudgetBytes = 1u << 20;

// The thumbnails of one frame: textures [begin, end) of the dictionary.
struct ThumbnailBatch {
    std::size_t end = 0;    // first texture left for a later frame
    std::size_t bytes = 0;  // level-0 bytes uploaded by this batch
};

// Walks from `next` in dictionary order. Textures without a decoded level cost
// nothing and are passed over; the first one that uploads is always taken, the
// others only while the batch stays within `budget_bytes`.
ThumbnailBatch plan_thumbnail_batch(const core::rw::TxdDictionary& dictionary, std::size_t next,
                                    std::size_t budget_bytes);

// --- export ---

// What to write: every texture (`all`) or the selected ones, ignoring the grid's
// search and filters. Level 0, except the previewed level of the focused texture
// when exporting the selection. The writing is app::run_texture_export's.
std::vector<app::TextureExportItem> plan_texture_export(const core::rw::TxdDictionary& dictionary, bool all,
                                                        const std::unordered_set<std::size_t>& selected,
                                                        std::size_t focused, std::size_t mip_level,
                                                        core::rw::ImageExportFormat format);

struct ExportToast {
    std::string title;
    std::string message;
    bool is_error = false;  // some textures failed
    bool canceled = false;  // the user canceled the export
};

// The one toast that reports an export; `extension` with its dot. A canceled
// export counts the files written, skipped and failed.
ExportToast texture_export_toast(const app::TextureExportOutcome& outcome, std::string_view extension);

}  // namespace zedireve::ui
