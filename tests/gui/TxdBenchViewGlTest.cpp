// The texture bench's GPU side on Mesa: installing dictionaries, thumbnails
// uploaded across frames within their budget, preview channels read back from
// the texture, and the release of every object at shut-down.

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "RenderGlFixture.h"
#include "support/TxdRecords.h"
#include "ui/TxdBenchView.h"

namespace zedireve::ui {
namespace {

using core::rw::TxdTexture;
using test::decoded_texture;
using test::undecodable_texture;
using test::shared_dictionary;
using TxdBenchGl = render::test::RenderGlTest;

// Reads back level 0 of `t` as RGBA bytes, four per pixel, so a 4x2 texture gives 32 bytes; the
// size comes from the texture's own width and height.
std::vector<std::uint8_t> read_texture(const render::GpuTexture& t) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(t.width) * t.height * 4);
    glBindTexture(GL_TEXTURE_2D, t.id);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    // Unbinds so that the caller's GL state is left with no 2D texture bound, as it was before.
    glBindTexture(GL_TEXTURE_2D, 0);
    return px;
}

// Queries one integer parameter of `t`, such as GL_TEXTURE_MAG_FILTER, binding the texture only
// for the query; it returns 0 if the query writes nothing.
GLint texture_parameter(const render::GpuTexture& t, GLenum name) {
    GLint value = 0;
    glBindTexture(GL_TEXTURE_2D, t.id);
    glGetTexParameteriv(GL_TEXTURE_2D, name, &value);
    glBindTexture(GL_TEXTURE_2D, 0);
    return value;
}

// Uploads thumbnails frame by frame until none waits; at most `frames` frames.
std::size_t drain_thumbnails(TxdBenchView& view, std::size_t budget, std::size_t frames = 1000) {
    std::size_t used = 0;
    // Stops once the upload cursor passes the last thumbnail, or after `frames` calls, so a view
    // whose cursor never advances cannot hang the test.
    while (used < frames && view.next_thumbnail < view.thumbnails.size()) {
        view.upload_pending_thumbnails(budget);
        ++used;
    }
    // Returns the number of upload calls made, not the bytes uploaded.
    return used;
}

TEST_F(TxdBenchGl, EmptyDictionaryThenOneWithTextures) {
    TxdBenchView view;
    view.set_dictionary(shared_dictionary({}));
    ASSERT_NE(view.dictionary, nullptr);
    EXPECT_TRUE(view.thumbnails.empty());
    EXPECT_TRUE(view.selected_textures.empty());
    EXPECT_EQ(view.focused_texture, 0u);
    EXPECT_EQ(view.preview.id, 0u);
    // With no textures, nothing waits, so an upload call with the default budget reports zero
    // bytes.
    EXPECT_EQ(view.upload_pending_thumbnails(), 0u);

    view.set_dictionary(shared_dictionary({decoded_texture("a", 4, 4), decoded_texture("b", 2, 2)}));
    EXPECT_EQ(view.thumbnails.size(), 2u);
    EXPECT_EQ(view.selected_textures, (std::unordered_set<std::size_t>{0}));
    EXPECT_EQ(view.focused_texture, 0u);
    EXPECT_NE(view.preview.id, 0u);
    EXPECT_EQ(view.preview.width, 4u);

    // A null dictionary clears the thumbnails, the selection and the preview, which the empty
    // dictionary above left empty too.
    view.set_dictionary(nullptr);
    EXPECT_TRUE(view.thumbnails.empty());
    EXPECT_TRUE(view.selected_textures.empty());
    EXPECT_EQ(view.preview.id, 0u);
}

TEST_F(TxdBenchGl, UndecodableFirstTextureIsSelectedWithEmptyThumbnailAndPreview) {
    TxdBenchView view;
    view.set_dictionary(shared_dictionary({undecodable_texture("bad"), decoded_texture("good", 4, 4)}));
    EXPECT_EQ(view.selected_textures, (std::unordered_set<std::size_t>{0}));
    EXPECT_EQ(view.focused_texture, 0u);
    EXPECT_EQ(view.preview.id, 0u);
    // Index 0 can never be uploaded, yet it is still selected and focused while its preview stays
    // at id 0.
    EXPECT_FALSE(view.thumbnail_pending(0)) << "an undecodable texture never waits";
    EXPECT_TRUE(view.thumbnail_pending(1));
    drain_thumbnails(view, kThumbnailFrameBudgetBytes);
    EXPECT_EQ(view.thumbnails[0].id, 0u);
    EXPECT_NE(view.thumbnails[1].id, 0u);
    EXPECT_FALSE(view.thumbnail_pending(1));
}

TEST_F(TxdBenchGl, ThumbnailsArriveWithinTheBudgetOfEachFrame) {
    std::vector<TxdTexture> textures;
    for (int i = 0; i < 12; ++i) {
        // Indices 3 and 8 are undecodable; the rest are 16 wide and 8, 16 or 24 tall by i % 3,
        // that is 512, 1024 or 1536 bytes each.
        if (i % 5 == 3) {
            textures.push_back(undecodable_texture("u" + std::to_string(i)));
        } else {
            textures.push_back(
                decoded_texture("t" + std::to_string(i), 16, static_cast<std::uint16_t>(8 + 8 * (i % 3))));
        }
    }
    // 64 x 64 x 4 = 16384 bytes.
    textures.push_back(decoded_texture("huge", 64, 64));  // 16 KiB: above the budget on its own
    TxdBenchView view;
    view.set_dictionary(shared_dictionary(std::move(textures)));
    for (const render::GpuTexture& t : view.thumbnails) EXPECT_EQ(t.id, 0u) << "installing uploads no thumbnail";

    const std::size_t budget = 2048;  // two to four of the small ones
    std::size_t frames = 0;
    while (view.next_thumbnail < view.thumbnails.size() && frames < 100) {
        // Records which thumbnails already exist, so that after the call the new ones, and the
        // bytes they hold, can be told apart.
        std::set<std::size_t> before;
        for (std::size_t i = 0; i < view.thumbnails.size(); ++i) {
            if (view.thumbnails[i].id != 0) before.insert(i);
        }
        const std::size_t bytes = view.upload_pending_thumbnails(budget);
        std::size_t uploaded = 0, measured = 0;
        for (std::size_t i = 0; i < view.thumbnails.size(); ++i) {
            if (view.thumbnails[i].id != 0 && !before.contains(i)) {
                ++uploaded;
                measured += static_cast<std::size_t>(view.thumbnails[i].width) * view.thumbnails[i].height * 4;
            }
        }
        EXPECT_GE(uploaded, 1u) << "frame " << frames;
        // The byte count the view returns must match width x height x 4 summed over the thumbnails
        // that are new this frame.
        EXPECT_EQ(bytes, measured) << "frame " << frames;
        // The budget is checked only when more than one thumbnail arrives: the 16 KiB texture must
        // still go up alone in its own frame.
        if (uploaded > 1) {
            EXPECT_LE(bytes, budget) << "frame " << frames;
        }
        ++frames;
    }
    // The ten small textures total 10240 bytes, so at 2048 bytes a frame they cannot all arrive in
    // three frames, and the 16 KiB one needs a frame of its own.
    EXPECT_GT(frames, 3u);
    for (std::size_t i = 0; i < view.thumbnails.size(); ++i) {
        const TxdTexture& t = view.dictionary->textures[i];
        if (t.is_supported) {
            ASSERT_NE(view.thumbnails[i].id, 0u) << i;
            // Each thumbnail's pixels must equal level 0 of its source texture.
            EXPECT_EQ(read_texture(view.thumbnails[i]), t.mips[0].rgba) << i;
        } else {
            EXPECT_EQ(view.thumbnails[i].id, 0u) << i;
        }
    }
}

TEST_F(TxdBenchGl, NewDictionaryDropsPendingThumbnailsAndKeepsChoices) {
    std::vector<TxdTexture> first;
    for (int i = 0; i < 8; ++i) first.push_back(decoded_texture("a" + std::to_string(i), 16, 16, 3));
    TxdBenchView view;
    view.set_dictionary(shared_dictionary(std::move(first)));
    // At 1024 bytes each, 2048 covers two thumbnails; the other six are still pending when the
    // next dictionary replaces this one.
    view.upload_pending_thumbnails(2048);  // two of eight
    view.click_card(5, false);
    view.mip_level = 2;
    view.rebuild_preview_gpu_texture();
    view.search = "x";
    view.dimension_filter = kTxdDim256;
    view.sort_mode = kTxdSortSize;
    view.channel_mode = kTxdChannelAlpha;
    view.background_style = 2;
    view.filter_mode = render::TextureFilterMode::Nearest;
    view.fit_to_view = false;
    view.zoom = 3.0f;
    view.export_format = 2;

    // The new dictionary resets thumbnails, the upload cursor, the selection, the focus and the
    // level. The search, filters, sort, channel, background, filter mode, fit, zoom and export
    // format set above must survive.
    view.set_dictionary(
        shared_dictionary({decoded_texture("b0", 4, 4), decoded_texture("b1", 8, 8), undecodable_texture("b2")}));
    ASSERT_EQ(view.thumbnails.size(), 3u);
    for (const render::GpuTexture& t : view.thumbnails) EXPECT_EQ(t.id, 0u);
    EXPECT_EQ(view.next_thumbnail, 0u);
    EXPECT_EQ(view.selected_textures, (std::unordered_set<std::size_t>{0}));
    EXPECT_EQ(view.focused_texture, 0u);
    EXPECT_EQ(view.mip_level, 0u);
    EXPECT_EQ(view.preview.width, 4u);
    EXPECT_EQ(view.search, "x");
    EXPECT_EQ(view.dimension_filter, kTxdDim256);
    EXPECT_EQ(view.sort_mode, kTxdSortSize);
    EXPECT_EQ(view.channel_mode, kTxdChannelAlpha);
    EXPECT_EQ(view.background_style, 2);
    EXPECT_EQ(view.filter_mode, render::TextureFilterMode::Nearest);
    EXPECT_FALSE(view.fit_to_view);
    EXPECT_EQ(view.zoom, 3.0f);
    EXPECT_EQ(view.export_format, 2);

    // 1 MiB is far above the 4x4 and 8x8 thumbnails, so one frame uploads both; the undecodable
    // third stays at id 0.
    drain_thumbnails(view, 1 << 20);
    EXPECT_EQ(view.thumbnails[0].width, 4u);
    EXPECT_EQ(view.thumbnails[1].width, 8u);
    EXPECT_EQ(view.thumbnails[2].id, 0u);
}

TEST_F(TxdBenchGl, PreviewChannelsLevelsAndFilterReadBack) {
    TxdTexture t = decoded_texture("p", 4, 2, 2);
    // Alpha values of 0, 128 and 255 make the RGB mode's forced opaque alpha visible in the
    // readback.
    t.mips[0].rgba = {10, 20, 30, 0,   40, 50, 60, 128, 70, 80, 90, 255, 1, 2, 3, 4,
                      5,  6,  7,  8,   9,  10, 11, 12,  13, 14, 15, 16,  17, 18, 19, 20};
    TxdBenchView view;
    view.set_dictionary(shared_dictionary({t}));
    // The default channel mode uploads level 0 unchanged.
    EXPECT_EQ(read_texture(view.preview), t.mips[0].rgba);

    view.channel_mode = kTxdChannelRgb;
    view.rebuild_preview_gpu_texture();
    std::vector<std::uint8_t> px = read_texture(view.preview);
    ASSERT_EQ(px.size(), 32u);
    for (std::size_t p = 0; p < 8; ++p) {
        EXPECT_EQ(px[p * 4 + 0], t.mips[0].rgba[p * 4 + 0]) << p;
        EXPECT_EQ(px[p * 4 + 3], 255) << p << ": transparent pixels become visible";
    }

    // Alpha mode copies each pixel's alpha into red, green and blue and makes it opaque; for
    // example, pixel 1, whose alpha is 128, reads back as 128, 128, 128, 255.
    view.channel_mode = kTxdChannelAlpha;
    view.rebuild_preview_gpu_texture();
    px = read_texture(view.preview);
    for (std::size_t p = 0; p < 8; ++p) {
        const std::uint8_t a = t.mips[0].rgba[p * 4 + 3];
        EXPECT_EQ(px[p * 4 + 0], a) << p;
        EXPECT_EQ(px[p * 4 + 1], a) << p;
        EXPECT_EQ(px[p * 4 + 2], a) << p;
        EXPECT_EQ(px[p * 4 + 3], 255) << p;
    }

    // A level out of range falls back to level 0; level 1 shows at its own size.
    view.mip_level = 5;
    // Level 5 does not exist for this two-level texture, so the rebuild writes mip_level back to 0
    // and shows the 4x2 level.
    view.rebuild_preview_gpu_texture();
    EXPECT_EQ(view.mip_level, 0u);
    EXPECT_EQ(view.preview.width, 4u);
    view.mip_level = 1;
    view.rebuild_preview_gpu_texture();
    EXPECT_EQ(view.preview.width, 2u);
    EXPECT_EQ(view.preview.height, 1u);

    // The filter switches in place: same texture, same level and channels.
    const std::uint32_t id = view.preview.id;
    view.filter_mode = render::TextureFilterMode::Nearest;
    // The filter is changed on the existing texture object, so the id, the level and the channel
    // data stay as they were.
    view.preview.set_filter(view.filter_mode);
    EXPECT_EQ(view.preview.id, id);
    EXPECT_EQ(texture_parameter(view.preview, GL_TEXTURE_MAG_FILTER), GL_NEAREST);
    EXPECT_EQ(view.mip_level, 1u);
}

TEST_F(TxdBenchGl, CardClicksSelectToggleAndFocus) {
    TxdBenchView view;
    view.set_dictionary(
        shared_dictionary({decoded_texture("a", 4, 4, 3), decoded_texture("b", 2, 2), undecodable_texture("c")}));
    view.mip_level = 2;
    view.rebuild_preview_gpu_texture();
    // Level 2 of a 4x4 texture is 1x1.
    EXPECT_EQ(view.preview.width, 1u);

    view.click_card(0, false);  // the focused card again: level back to 0
    EXPECT_EQ(view.mip_level, 0u);
    EXPECT_EQ(view.preview.width, 4u);

    // A click with the second argument true adds the card to the selection and moves the focus to
    // it.
    view.click_card(1, true);
    EXPECT_EQ(view.selected_textures, (std::unordered_set<std::size_t>{0, 1}));
    EXPECT_EQ(view.focused_texture, 1u);
    // A plain click replaces the whole selection with the clicked card.
    view.click_card(2, false);
    EXPECT_EQ(view.selected_textures, (std::unordered_set<std::size_t>{2}));
    EXPECT_EQ(view.preview.id, 0u) << "an undecodable texture has no preview";
    view.click_card(2, true);  // Ctrl on the only selected card
    EXPECT_TRUE(view.selected_textures.empty());
    // The focus stays on the card just removed, even though the selection is now empty.
    EXPECT_EQ(view.focused_texture, 2u);
}

TEST_F(TxdBenchGl, ShutdownThenDestructionDeletesNothingTwice) {
    std::vector<GLuint> names;
    GLuint bystander = 0;
    {
        TxdBenchView view;
        view.set_dictionary(
            shared_dictionary({decoded_texture("a", 4, 4), decoded_texture("b", 4, 4), decoded_texture("c", 4, 4)}));
        drain_thumbnails(view, 1 << 20);
        for (const render::GpuTexture& t : view.thumbnails) names.push_back(t.id);
        names.push_back(view.preview.id);
        // Three thumbnails plus the preview: four live texture names before the shut-down.
        for (GLuint n : names) ASSERT_TRUE(glIsTexture(n)) << n;

        view.shutdown();
        EXPECT_EQ(view.dictionary, nullptr);
        EXPECT_TRUE(view.thumbnails.empty());
        EXPECT_EQ(view.preview.id, 0u);
        EXPECT_EQ(view.upload_pending_thumbnails(), 0u);
        // Every name must be freed by shutdown() itself, before the destructor runs.
        for (GLuint n : names) EXPECT_FALSE(glIsTexture(n)) << n;

        // A texture made after the shut-down may reuse a freed name; the view must not delete it.
        glGenTextures(1, &bystander);
        // Binding creates the texture object; a name from glGenTextures alone is not yet a texture
        // to glIsTexture.
        glBindTexture(GL_TEXTURE_2D, bystander);
        glBindTexture(GL_TEXTURE_2D, 0);
    }
    // The destructor at the end of the block must not have deleted the bystander, even if it
    // reused a freed name.
    EXPECT_TRUE(glIsTexture(bystander));
    glDeleteTextures(1, &bystander);
    // Nothing deleted along the way may have raised a GL error.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

}  // namespace
}  // namespace zedireve::ui
