// Commits through FUSE layers over a folder of the test's disk: layers that
// keep a file's pages in the kernel from one open to the next (mergerfs
// with cache.files=auto-full or full, bindfs -o kernel_cache), and
// unionfs-fuse, which passes a direct read down to the disk below, where it
// fails. Another program writes under the layer during the commit, its
// times set back: the last look reads the disk past the layer's pages and
// refuses the commit.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "app/DocumentTestFiles.h"
#include "support/BindfsMount.h"
#include "support/StatusChanges.h"
#include "support/UnionMount.h"

namespace zedireve::app {
namespace {

using namespace doctest;

// A FUSE layer mounted over `under`: the folder as it shows it.
struct Layer {
    std::unique_ptr<test::UnionMount> pool;
    std::unique_ptr<test::BindfsMount> bind;
    bool mounted() const { return pool ? pool->mounted() : bind->mounted(); }
    std::string skip_reason() const { return pool ? pool->skip_reason() : bind->skip_reason(); }
    stdfs::path root() const { return pool ? pool->root() : bind->root(); }
};

struct LayerKind {
    const char* what;
    std::function<Layer(const stdfs::path& under)> mount;
    bool keeps_pages;  // the kernel keeps the file's pages from one open to the next
};

// A mergerfs pool of `under` alone, with `options`.
Layer pool_of(const stdfs::path& under, const std::string& options) {
    return Layer{std::make_unique<test::UnionMount>(test::UnionMount::Kind::Mergerfs, std::vector<stdfs::path>{under},
                                                    options),
                 nullptr};
}

const std::vector<LayerKind>& layer_kinds() {
    static const std::vector<LayerKind> kinds = {
        {"mergerfs cache.files=auto-full", [](const stdfs::path& under) { return pool_of(under, "cache.files=auto-full"); },
         true},
        {"mergerfs cache.files=full", [](const stdfs::path& under) { return pool_of(under, "cache.files=full"); }, true},
        {"bindfs -o kernel_cache",
         [](const stdfs::path& under) {
             return Layer{nullptr, std::make_unique<test::BindfsMount>("kernel_cache", under)};
         },
         true},
        {"unionfs-fuse",
         [](const stdfs::path& under) {
             return Layer{std::make_unique<test::UnionMount>(test::UnionMount::Kind::UnionfsFuse,
                                                             std::vector<stdfs::path>{under}),
                          nullptr};
         },
         false},
    };
    return kinds;
}

// A scratch folder with a folder in it that `kind` shows as its layer; a
// layer that cannot be mounted here is left out, saying why.
struct LayerCase {
    test::ScratchDir dir;
    stdfs::path under = dir / "under";
    Layer layer;
    explicit LayerCase(const LayerKind& kind) : layer((stdfs::create_directories(under), kind.mount(under))) {
        if (!layer.mounted()) std::cerr << kind.what << " left out: " << layer.skip_reason() << "\n";
    }
};

// Another program writes `byte` at `offset` of `file` in place and sets its times back.
void write_in_place(const stdfs::path& file, std::uint64_t offset, std::uint8_t byte) {
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0) << std::strerror(errno);
    test::write_byte_keeping_times(file, offset,
                                   std::int64_t{before.st_mtim.tv_sec} * 1'000'000'000 + before.st_mtim.tv_nsec, byte);
}

// Commits through each layer with nothing else at the archive: each works.
// Then, during the commit, once the rebuild is written and read back
// through the layer, an entry the rebuild keeps is written under the layer:
// the commit is refused, and the archive holds that write.
TEST(CachingLayer, AWriteUnderTheLayerDuringACommitIsSeen) {
    for (const LayerKind& kind : layer_kinds()) {
        SCOPED_TRACE(kind.what);
        const LayerCase c(kind);
        if (!c.layer.mounted()) continue;
        const stdfs::path& under = c.under;
        const Layer& layer = c.layer;
        write_archive(under / "a.img", {"a.dff", "b.dff", "c.dff"});
        {
            ArchiveDocument doc = open_doc(layer.root() / "a.img");
            ASSERT_TRUE(doc.stage_rename(2, "edited.dff").is_ok());
            const fs::Result<CommitResult> r = doc.commit_rebuild(nullptr, false, {});
            ASSERT_TRUE(r.is_ok()) << r.error->message << " " << r.error->detail;
            EXPECT_EQ(names_of(open_doc(under / "a.img")), (std::vector<std::string>{"a.dff", "edited.dff", "c.dff"}));
        }
        if (!kind.keeps_pages) continue;

        ArchiveDocument doc = open_doc(layer.root() / "a.img");
        ASSERT_TRUE(doc.stage_rename(2, "again.dff").is_ok());
        constexpr std::uint64_t kFirstEntryByte = test::kRawSector + 100;
        bool written = false;
        core::BuildOptions options;
        options.progress = [&](std::size_t current, std::size_t, std::string_view name) {
            if (current != 0 || name != kCommitPhaseReplace || written) return;
            written = true;
            write_in_place(under / "a.img", kFirstEntryByte, 0xEE);
        };
        const fs::Result<CommitResult> r = doc.commit_rebuild(nullptr, false, options);
        ASSERT_TRUE(written) << "the commit never reached its replacement";
        ASSERT_FALSE(r.is_ok()) << "the commit stored the entry's old bytes over the write";
        EXPECT_EQ(r.error->message, kArchiveChangedMessage) << r.error->detail;
        EXPECT_EQ(read_bytes(under / "a.img").at(kFirstEntryByte), 0xEE);
        EXPECT_TRUE(doc.has_pending_changes());
    }
}

// The same write made while the tab is open, once the archive was read
// whole through the layer (its pages kept): an export and a commit read it
// as the disk holds it, or say that the archive changed; neither writes the
// old bytes, nor blames the disk for a payload that differs.
TEST(CachingLayer, AWriteUnderTheLayerWhileTheTabIsOpenIsToldAsAChange) {
    for (const LayerKind& kind : layer_kinds()) {
        if (!kind.keeps_pages) continue;
        SCOPED_TRACE(kind.what);
        const LayerCase c(kind);
        if (!c.layer.mounted()) continue;
        const stdfs::path& dir = c.dir.path;
        const stdfs::path& under = c.under;
        const Layer& layer = c.layer;
        write_archive(under / "a.img", {"a.dff", "b.dff", "c.dff"});
        ArchiveDocument doc = open_doc(layer.root() / "a.img");
        ASSERT_TRUE(doc.stage_rename(2, "edited.dff").is_ok());
        EXPECT_EQ(read_bytes(layer.root() / "a.img"), read_bytes(under / "a.img"));
        constexpr std::uint64_t kFirstEntryByte = test::kRawSector + 100;
        write_in_place(under / "a.img", kFirstEntryByte, 0xEE);
        stdfs::create_directories(dir / "out");
        const fs::Result<core::ExtractionResult> exported = doc.export_all(dir / "out", core::ExtractionOptions{});
        if (exported.is_ok()) {
            EXPECT_EQ(read_bytes(dir / "out" / "a.dff").at(100), 0xEE) << "the export wrote the old bytes";
        } else {
            EXPECT_EQ(exported.error->message, kArchiveChangedDuringExportMessage) << exported.error->detail;
        }
        const fs::Result<CommitResult> r = doc.commit_rebuild(nullptr, false, {});
        if (r.is_ok()) {
            EXPECT_EQ(read_bytes(under / "a.img").at(kFirstEntryByte), 0xEE) << "the commit stored the old bytes";
        } else {
            EXPECT_EQ(r.error->message, kArchiveChangedMessage) << r.error->detail;
            EXPECT_EQ(read_bytes(under / "a.img").at(kFirstEntryByte), 0xEE);
        }
    }
}

// A staged file read through a layer that keeps its pages, written under
// the layer once the rebuild has hashed it, its times set back: the commit
// is refused rather than storing its old bytes.
TEST(CachingLayer, AStagedFileWrittenUnderTheLayerDuringACommitIsSeen) {
    for (const LayerKind& kind : layer_kinds()) {
        if (!kind.keeps_pages) continue;
        SCOPED_TRACE(kind.what);
        const LayerCase c(kind);
        if (!c.layer.mounted()) continue;
        const stdfs::path& dir = c.dir.path;
        const stdfs::path& under = c.under;
        const Layer& layer = c.layer;
        write_archive(dir / "a.img", {"a.dff", "b.dff"});
        test::write_file_bytes(under / "s.dff", test::pattern_bytes(3 * test::kRawSector, 9));
        ArchiveDocument doc = open_doc(dir / "a.img");
        ASSERT_TRUE(doc.stage_replace(2, layer.root() / "s.dff").is_ok());
        // Read once through the layer, so that the kernel keeps its pages.
        EXPECT_EQ(read_bytes(layer.root() / "s.dff"), read_bytes(under / "s.dff"));
        bool written = false;
        core::BuildOptions options;
        options.progress = [&](std::size_t current, std::size_t, std::string_view name) {
            if (current != 2 || name != "b.dff" || written) return;  // hashed, not yet copied
            written = true;
            write_in_place(under / "s.dff", 100, 0xEE);
        };
        const fs::Result<CommitResult> r = doc.commit_rebuild(nullptr, false, options);
        ASSERT_TRUE(written) << "the commit never reached the staged entry";
        ASSERT_FALSE(r.is_ok()) << "the commit stored the staged file's old bytes";
        EXPECT_EQ(r.error->message, "Staged file changed while the rebuild read it.") << r.error->detail;
        EXPECT_TRUE(doc.has_pending_changes());
    }
}

}  // namespace
}  // namespace zedireve::app
