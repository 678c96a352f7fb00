// Writes onto a name that differs from the archive's, or from a staged
// file's, only in letter case, where a folder lists both names over a disk
// that joins them: a union mount (mergerfs with either branch first,
// unionfs-fuse) of an exFAT folder that holds the archive a.img and the
// staged s.dff and a folder of this machine's disk that holds other files at
// A.img and S.DFF; and an exFAT folder whose directory holds both spellings,
// as another system's driver may leave one. The listing is no proof of two
// files: a write of A.img there lands on a.img. Each write onto the other
// spelling is refused as a doubt, and the archive, the staged file and the
// other files stay as the disks themselves read them. Mounts are made once
// for the suite; a shape that cannot be made skips, saying why.

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/ImgBuilder.h"
#include "core/ImgExtractor.h"
#include "core/linux/OtherSpellingRefusals.h"
#include "fs/LockFile.h"
#include "support/ExfatMount.h"
#include "support/ExfatNames.h"
#include "support/FileText.h"
#include "support/RawImgWriter.h"
#include "support/StagedEntry.h"
#include "support/UnionMount.h"

namespace zedireve::core {
namespace {

namespace stdfs = std::filesystem;
using test::Bytes;
using test::pattern_bytes;

constexpr std::uint64_t S = 2048;
using namespace refusals;

enum class Shape { MergerfsExfatFirst, MergerfsOtherFirst, UnionfsFuse, ExfatListingBoth };
constexpr std::array kShapes{Shape::MergerfsExfatFirst, Shape::MergerfsOtherFirst, Shape::UnionfsFuse,
                             Shape::ExfatListingBoth};

// The archive's entries are named like the other spellings.
test::RawImg archive_layout() {
    test::RawImg img;
    img.entry("A.img", 1, pattern_bytes(S, 1)).entry("S.DFF", 2, pattern_bytes(S, 2));
    return img;
}
const Bytes kStaged = pattern_bytes(100, 3);
const Bytes kOtherArchive = pattern_bytes(300, 4);
const Bytes kOtherStaged = pattern_bytes(400, 5);

class OtherSpellingOverExfat : public ::testing::TestWithParam<Shape> {
protected:
    // Where one shape's files are.
    struct Place {
        stdfs::path folder;    // where the writes go: it lists a.img, A.img, s.dff and S.DFF
        stdfs::path on_exfat;  // the folder of a.img and s.dff on the exFAT disk itself
        stdfs::path other;     // the folder of the other A.img and S.DFF; empty where it is on_exfat
        std::string skip;      // why the shape could not be made; empty when it was
    };

    static void SetUpTestSuite() {
        exfat_ = std::make_unique<test::ExfatMount>();
        listing_both_ = std::make_unique<test::ExfatMount>();
        local_ = std::make_unique<test::ScratchDir>();
        for (const Shape shape : kShapes) places_[static_cast<std::size_t>(shape)] = make(shape);
    }
    static void TearDownTestSuite() {
        unions_.clear();
        listing_both_.reset();
        exfat_.reset();
        local_.reset();
    }
    void SetUp() override {
        if (!place().skip.empty()) GTEST_SKIP() << place().skip;
    }

    static const Place& place() { return places_[static_cast<std::size_t>(GetParam())]; }

    // The archive, the staged file and the other files, as the disks that
    // hold them read them; where the exFAT disk is held by no union, read
    // again after a remount. The folder written to lists all four names.
    static void expect_all_unchanged() {
        const Place& p = place();
        const std::set<std::string> four{"a.img", "A.img", "s.dff", "S.DFF"};
        EXPECT_EQ(test::names_in(p.folder), four);
        if (GetParam() == Shape::ExfatListingBoth) {
            ASSERT_TRUE(listing_both_->remount()) << listing_both_->skip_reason();
            EXPECT_EQ(test::names_in(p.on_exfat), four) << "after a remount";
        }
        EXPECT_EQ(test::read_file_bytes(p.on_exfat / "a.img"), test::raw_img_bytes(archive_layout()));
        EXPECT_EQ(test::read_file_bytes(p.on_exfat / "s.dff"), kStaged);
        if (!p.other.empty()) {
            EXPECT_EQ(test::read_file_bytes(p.other / "A.img"), kOtherArchive);
            EXPECT_EQ(test::read_file_bytes(p.other / "S.DFF"), kOtherStaged);
        }
    }

private:
    static Place make(Shape shape) {
        if (shape == Shape::ExfatListingBoth) return make_listing_both();
        if (!exfat_->mounted()) return {{}, {}, {}, "no exFAT disk: " + exfat_->skip_reason()};
        const std::string name = shape == Shape::MergerfsExfatFirst   ? "mergerfs-exfat-first"
                                 : shape == Shape::MergerfsOtherFirst ? "mergerfs-other-first"
                                                                      : "unionfs-fuse";
        Place p{{}, exfat_->root() / name, local_->path / name, {}};
        stdfs::create_directory(p.on_exfat);
        stdfs::create_directory(p.other);
        test::write_raw_img(p.on_exfat / "a.img", archive_layout());
        test::write_file_bytes(p.on_exfat / "s.dff", kStaged);
        test::write_file_bytes(p.other / "A.img", kOtherArchive);
        test::write_file_bytes(p.other / "S.DFF", kOtherStaged);
        const bool exfat_first = shape != Shape::MergerfsOtherFirst;
        auto mount = std::make_unique<test::UnionMount>(
            shape == Shape::UnionfsFuse ? test::UnionMount::Kind::UnionfsFuse : test::UnionMount::Kind::Mergerfs,
            exfat_first ? std::vector{p.on_exfat, p.other} : std::vector{p.other, p.on_exfat});
        if (!mount->mounted()) p.skip = "no union mount: " + mount->skip_reason();
        p.folder = mount->root();
        unions_.push_back(std::move(mount));
        return p;
    }

    // a.img and b.img, s.dff and t.dff written through exfat-fuse, then b.img
    // and t.dff renamed in the image to A.img and S.DFF.
    static Place make_listing_both() {
        if (!listing_both_->mounted()) return {{}, {}, {}, "no exFAT disk: " + listing_both_->skip_reason()};
        const stdfs::path folder = listing_both_->root() / "both";
        stdfs::create_directory(folder);
        test::write_raw_img(folder / "a.img", archive_layout());
        test::write_file_bytes(folder / "b.img", kOtherArchive);
        test::write_file_bytes(folder / "s.dff", kStaged);
        test::write_file_bytes(folder / "t.dff", kOtherStaged);
        std::string why;
        const bool remounted = listing_both_->remount([&why](const stdfs::path& image) {
            why = test::rename_in_exfat_image(image, "b.img", "A.img");
            if (why.empty()) why = test::rename_in_exfat_image(image, "t.dff", "S.DFF");
        });
        if (!remounted) return {{}, {}, {}, "the exFAT disk could not be remounted: " + listing_both_->skip_reason()};
        if (!why.empty()) return {{}, {}, {}, "the exFAT image could not be changed: " + why};
        return {folder, folder, {}, {}};
    }

    static inline std::unique_ptr<test::ExfatMount> exfat_;         // the unions' exFAT branches
    static inline std::unique_ptr<test::ExfatMount> listing_both_;  // a folder that lists both spellings
    static inline std::unique_ptr<test::ScratchDir> local_;         // the other branches, on this machine's disk
    static inline std::vector<std::unique_ptr<test::UnionMount>> unions_;
    static inline std::array<Place, kShapes.size()> places_;
};

// One entry onto A.img, and "Export all" of both entries beside the archive
// with s.dff staged: nothing is written, and each refusal names the doubt.
// The two names share one lock.
TEST_P(OtherSpellingOverExfat, ExportsOntoTheOtherSpellingAreRefused) {
    const stdfs::path& folder = place().folder;
    const stdfs::path archive = folder / "a.img";
    EXPECT_EQ(fs::lock_file_path(archive), fs::lock_file_path(folder / "A.img"));

    ImgEntry entry;
    entry.name = "A.img";
    entry.offset_sectors = 1;
    entry.streaming_size = 1;
    const fs::Result<void> one = ImgExtractor::extract_entry_to_file(archive, entry, folder / "A.img", true);
    ASSERT_FALSE(one.is_ok());
    EXPECT_EQ(one.error->message, kMayBeArchive);

    ExtractionOptions options;
    options.overwrite = true;
    options.staged_sources = {folder / "s.dff"};
    const std::vector<ExtractionItem> all{{"A.img", false, {}, S, S}, {"S.DFF", false, {}, 2 * S, S}};
    const fs::Result<ExtractionResult> r = ImgExtractor::extract_items(archive, all, folder, options);
    ASSERT_TRUE(r.is_ok()) << r.error->message << " " << r.error->detail;
    EXPECT_EQ(r.value->extracted, 0u);
    std::map<std::string, std::string> refused;
    for (const ExtractionFailure& failure : r.value->failures) refused[failure.name] = failure.message;
    EXPECT_EQ(refused, (std::map<std::string, std::string>{{"A.img", kMayBeArchive}, {"S.DFF", kMayBeStaged}}));
    expect_all_unchanged();
}

// A rebuild of a plan that reads a.img and the staged s.dff, onto A.img and
// onto S.DFF: refused before anything is written.
TEST_P(OtherSpellingOverExfat, RebuildOntoTheOtherSpellingIsRefused) {
    const stdfs::path& folder = place().folder;
    BuildEntrySpec kept;
    kept.name = "A.img";
    kept.source_offset = S;
    kept.original_streaming_size = 1;
    kept.keep_size_fields = true;
    const RebuildPlan plan{folder / "a.img", {kept, test::staged("S.DFF", folder / "s.dff")}};
    for (const char* output : {"A.img", "S.DFF"}) {
        SCOPED_TRACE(output);
        const fs::Result<BuildResult> built = ImgBuilder::build_to_file(plan, folder / output, {});
        ASSERT_FALSE(built.is_ok());
        EXPECT_EQ(built.error->message, kMayBeRebuildInput);
        EXPECT_EQ(built.error->detail, (folder / output).string());
    }
    expect_all_unchanged();
}

INSTANTIATE_TEST_SUITE_P(, OtherSpellingOverExfat, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& info) -> std::string {
                             switch (info.param) {
                                 case Shape::MergerfsExfatFirst: return "MergerfsExfatFirst";
                                 case Shape::MergerfsOtherFirst: return "MergerfsOtherFirst";
                                 case Shape::UnionfsFuse: return "UnionfsFuseExfatWritten";
                                 case Shape::ExfatListingBoth: return "ExfatListingBoth";
                             }
                             return "";
                         });

}  // namespace
}  // namespace zedireve::core
