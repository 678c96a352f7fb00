#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "core/ImgExtractor.h"
#include "fs/RangeReader.h"
#include "support/FileSizeLimit.h"
#include "support/RawImgWriter.h"

namespace zedireve::core {
namespace {
namespace stdfs = std::filesystem;
using test::Bytes;
using test::pattern_bytes;
using test::RawImg;

constexpr std::uint64_t S = 2048;

Bytes read_file(const stdfs::path& path) { return test::read_file_bytes(path); }
void write_file(const stdfs::path& path, const Bytes& bytes) { test::write_file_bytes(path, bytes); }

Bytes padded(Bytes bytes) {
    bytes.resize((bytes.size() + S - 1) / S * S, 0);
    return bytes;
}

// Every regular file and link under `root`, relative to it.
std::set<std::string> tree(const stdfs::path& root) {
    std::set<std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(root)) {
        if (!e.is_directory() || e.is_symlink()) out.insert(stdfs::relative(e.path(), root).generic_string());
    }
    return out;
}

ExtractionItem archive_item(std::string name, std::uint64_t sector, std::uint64_t sectors) {
    return ExtractionItem{std::move(name), false, {}, sector * S, sectors * S};
}

ExtractionItem staged_item(std::string name, stdfs::path path) {
    return ExtractionItem{std::move(name), true, std::move(path), 0, 1};
}

class ImgExtractorTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = stdfs::canonical(scratch.path);
        out = root / "out";
        stdfs::create_directory(out);
        // a.dff: 3000 bytes in 2 sectors; big.dff: 300 KiB (several copy chunks).
        img.entry("a.dff", 1, a_bytes).entry("big.dff", 3, big_bytes);
        test::write_raw_img(root / "arc.img", img);
        write_file(root / "staged.txd", staged_bytes);
    }
    fs::Result<ExtractionResult> run(const std::vector<ExtractionItem>& items, const ExtractionOptions& options) {
        return ImgExtractor::extract_items(root / "arc.img", items, out, options);
    }

    test::ScratchDir scratch;
    stdfs::path root;
    stdfs::path out;
    RawImg img;
    const Bytes a_bytes = pattern_bytes(3000, 1);
    const Bytes big_bytes = pattern_bytes(300 * 1024, 2);
    const Bytes staged_bytes = pattern_bytes(5000, 3);
};

TEST_F(ImgExtractorTest, CopiesArchiveRangesWithPaddingAndStagedFilesAtTheirCurrentSize) {
    const Bytes grown = pattern_bytes(7000, 4);
    write_file(root / "staged.txd", grown);  // changed since it was staged
    write_file(root / "empty.bin", {});
    const std::vector<ExtractionItem> items = {
        archive_item("a.dff", 1, 2),
        archive_item("big.dff", 3, 150),
        staged_item("s.txd", root / "staged.txd"),
        staged_item("e.txd", root / "empty.bin"),
        archive_item("end.dff", 153, 0),  // zero bytes exactly at the end of the file
    };
    std::vector<std::size_t> seen;
    ExtractionOptions options;
    options.progress = [&](std::size_t current, std::size_t total, std::string_view) {
        EXPECT_EQ(total, items.size());
        seen.push_back(current);
    };
    const auto r = run(items, options);
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(r.value->requested, 5u);
    EXPECT_EQ(r.value->extracted, 5u);
    EXPECT_TRUE(r.value->failures.empty());
    EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(read_file(out / "a.dff"), padded(a_bytes));
    EXPECT_EQ(read_file(out / "big.dff"), big_bytes);
    EXPECT_EQ(read_file(out / "s.txd"), grown);
    EXPECT_TRUE(read_file(out / "e.txd").empty());
    EXPECT_TRUE(read_file(out / "end.dff").empty());
    EXPECT_EQ(tree(out).size(), 5u);
}

TEST_F(ImgExtractorTest, ItemFailuresAreCollectedAndTheRunGoesOn) {
    const std::vector<ExtractionItem> items = {
        archive_item("past.dff", 154, 0),  // one sector past the end
        archive_item("long.dff", 150, 4),
        staged_item("gone.txd", root / "gone.txd"),
        archive_item("../up.dff", 1, 2),
        archive_item("", 1, 2),
        archive_item("ok.dff", 1, 2),
    };
    const auto r = run(items, {});
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(r.value->extracted, 1u);
    const auto& f = r.value->failures;
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(f[0].name, "past.dff");
    EXPECT_EQ(f[0].message, "Entry payload extends beyond archive end of file.");
    EXPECT_EQ(f[1].message, "Entry payload extends beyond archive end of file.");
    EXPECT_EQ(f[2].message.rfind("External staged source file cannot be read: ", 0), 0u) << f[2].message;
    EXPECT_GT(f[2].message.size(), std::string("External staged source file cannot be read: ").size());
    EXPECT_EQ(f[3].message, "Unsafe export filename rejected. (../up.dff: Filename contains path or "
                            "Windows-forbidden characters.)");
    EXPECT_EQ(f[4].message, "Cannot export an entry with an empty filename.");
    EXPECT_EQ(tree(out), (std::set<std::string>{"ok.dff"}));
}

TEST_F(ImgExtractorTest, NoFileEverAppearsOutsideTheFolder) {
    stdfs::create_directory(out / "sub");
    const std::vector<std::string> names = {"../evil.dff", "..", ".", "/abs.dff", "sub/x.dff", "..\\win.dff",
                                            "con.txd", "a:b.dff", "caf\xC3\xA9.txd", "ok.dff "};
    for (bool sanitize : {false, true}) {
        std::vector<ExtractionItem> items;
        for (const std::string& n : names) items.push_back(archive_item(n, 1, 2));
        ExtractionOptions options;
        options.sanitize_names = sanitize;
        options.overwrite = true;
        ASSERT_TRUE(run(items, options).is_ok());
    }
    EXPECT_EQ(tree(root), (std::set<std::string>{"arc.img", "staged.txd", "out/.._evil.dff",
                                                  "out/unnamed_entry", "out/unnamed_entry_2", "out/_abs.dff",
                                                  "out/sub_x.dff",
                                                  "out/.._win.dff", "out/_con.txd", "out/a_b.dff",
                                                  "out/caf__.txd", "out/ok.dff"}));
}

TEST_F(ImgExtractorTest, SkipAndOverwriteNeverWriteThroughLinks) {
#ifdef _WIN32
    GTEST_SKIP() << "the Windows build's std::filesystem cannot make links";
#endif
    const Bytes outside_bytes = pattern_bytes(100, 9);
    write_file(root / "outside.bin", outside_bytes);
    write_file(out / "file.dff", {1, 2, 3});
    stdfs::create_directory(out / "dir.dff");
    stdfs::create_symlink(root / "outside.bin", out / "link.dff");
    stdfs::create_symlink(root / "nowhere.bin", out / "dangling.dff");
    std::vector<ExtractionItem> items;
    for (const char* n : {"file.dff", "dir.dff", "link.dff", "dangling.dff", "fresh.dff"}) {
        items.push_back(archive_item(n, 1, 2));
    }

    ExtractionOptions options;
    auto r = run(items, options);
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(r.value->skipped, 4u);
    EXPECT_EQ(r.value->extracted, 1u);
    EXPECT_EQ(read_file(out / "file.dff"), (Bytes{1, 2, 3}));
    EXPECT_FALSE(stdfs::exists(root / "nowhere.bin"));

    options.overwrite = true;
    r = run(items, options);
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(r.value->extracted, 4u);
    ASSERT_EQ(r.value->failures.size(), 1u);
    EXPECT_EQ(r.value->failures[0].name, "dir.dff");
    EXPECT_EQ(r.value->failures[0].message, "Failed to create output file. (System error 21: Is a directory)");
    for (const char* n : {"file.dff", "link.dff", "dangling.dff", "fresh.dff"}) {
        EXPECT_FALSE(stdfs::is_symlink(out / n)) << n;
        EXPECT_EQ(read_file(out / n), padded(a_bytes)) << n;
    }
    EXPECT_EQ(read_file(root / "outside.bin"), outside_bytes);
    EXPECT_FALSE(stdfs::exists(root / "nowhere.bin"));
    EXPECT_TRUE(stdfs::is_directory(out / "dir.dff"));
    EXPECT_EQ(tree(out), (std::set<std::string>{"file.dff", "link.dff", "dangling.dff", "fresh.dff"}));  // no temporary left
}

// An entry named like the archive, extracted beside it, must not replace it.
TEST_F(ImgExtractorTest, NeverReplacesTheArchiveBeingRead) {
    const stdfs::path archive = out / "arc.img";
    stdfs::rename(root / "arc.img", archive);
    const Bytes before = read_file(archive);
    ExtractionOptions options;
    options.overwrite = true;
    const auto r = ImgExtractor::extract_items(archive, {archive_item("ARC.img", 3, 150), archive_item("arc.img", 1, 2),
                                                         archive_item("b.dff", 1, 2)},
                                               out, options);
    ASSERT_TRUE(r.is_ok());
#ifdef _WIN32
    // Windows ignores case in file names: "ARC.img" is the archive too.
    EXPECT_EQ(r.value->extracted, 1u);
    ASSERT_EQ(r.value->failures.size(), 2u);
    EXPECT_EQ(r.value->failures[1].message, "Extraction target is the archive being read.");
#else
    EXPECT_EQ(r.value->extracted, 2u);  // the case differs: a file of its own on this file system
    ASSERT_EQ(r.value->failures.size(), 1u);
#endif
    EXPECT_EQ(r.value->failures[0].message, "Extraction target is the archive being read.");
    EXPECT_EQ(read_file(archive), before);

    ImgEntry entry;
    entry.name = "a.dff";
    entry.offset_sectors = 1;
    entry.streaming_size = 2;
    const auto one = ImgExtractor::extract_entry_to_file(archive, entry, archive, true);
    ASSERT_FALSE(one.is_ok());
    EXPECT_EQ(one.error->message, "Extraction target is the archive being read.");
    EXPECT_EQ(read_file(archive), before);
}

// A staged file is opened once for its item: one that grew, shrank, or was
// replaced by other bytes or removed before its copy ended fails the item,
// leaving no file at the target; the other items are written. Its bytes
// decide: rewritten before its copy began, it is written whole as it is.
TEST_F(ImgExtractorTest, AStagedFileThatChangesWhileCopiedFailsItsItem) {
    const stdfs::path staged = root / "staged.txd";
    // Windows refuses a rename over a file open for reading, and defers the
    // delete of one until its last handle closes: those cases stand only
    // where the change could be made.
    bool unmade = false;
    const auto replace_with = [&](std::size_t size) {
        write_file(root / "fresh.bin", pattern_bytes(size, 6));
        std::error_code ec;
        stdfs::rename(root / "fresh.bin", staged, ec);
        unmade = static_cast<bool>(ec);
    };
    struct Case {
        const char* what;
        std::function<void()> change;
        std::string change_text;  // empty: written with the bytes it holds then
    };
    const std::vector<Case> cases = {
        {"grew", [&] { std::ofstream(staged, std::ios::binary | std::ios::app) << std::string(2000, 'x'); },
         "grew from 5000 to 7000 bytes while it was read"},
        {"shrank", [&] { stdfs::resize_file(staged, 100); }, "shrank from 5000 to 100 bytes while it was read"},
        {"replaced by a larger file", [&] { replace_with(50000); },
         "was replaced by a file with other bytes while it was read"},
        {"replaced by a smaller file", [&] { replace_with(10); }, "was replaced by a file with other bytes while it was read"},
        {"replaced by a file of the same size", [&] { replace_with(5000); },
         "was replaced by a file with other bytes while it was read"},
        {"rewritten in place, same size", [&] { write_file(staged, pattern_bytes(5000, 9)); }, ""},
        {"removed", [&] { stdfs::remove(staged); }, "was removed or moved while it was read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stdfs::remove_all(out);
        stdfs::create_directory(out);
        write_file(staged, staged_bytes);
        // Its modification time well before the change, whatever the clock's step.
        stdfs::last_write_time(staged, stdfs::last_write_time(staged) - std::chrono::hours(1));
        ExtractionOptions options;
        options.workers = 0;
        detail::ExtractionHooks hooks;
        hooks.staged_open = [&](std::size_t item) {
            if (item == 1) c.change();
        };
        unmade = false;
        const auto r = detail::extract_items_with(
            root / "arc.img", {archive_item("a.dff", 1, 2), staged_item("s.txd", staged)}, out, options, hooks);
        ASSERT_TRUE(r.is_ok());
#ifdef _WIN32
        if (unmade || (std::string_view(c.what) == "removed" && r.value->failures.empty())) continue;
#endif
        if (c.change_text.empty()) {
            EXPECT_EQ(r.value->extracted, 2u);
            EXPECT_TRUE(r.value->failures.empty());
            EXPECT_EQ(read_file(out / "s.txd"), pattern_bytes(5000, 9));
            continue;
        }
        EXPECT_EQ(r.value->extracted, 1u);
        ASSERT_EQ(r.value->failures.size(), 1u);
        EXPECT_EQ(r.value->failures[0].name, "s.txd");
        EXPECT_EQ(r.value->failures[0].message, "Staged file changed while it was exported; it was not written. (" +
                                                    fs::path_to_utf8(staged) + ": " + c.change_text + ")");
        EXPECT_EQ(tree(out), (std::set<std::string>{"a.dff"}));
    }
}

// A target that is a file staged edits read from is not written over, as
// the archive is not; the other items are written.
TEST_F(ImgExtractorTest, NeverReplacesAStagedSource) {
    const Bytes before = read_file(root / "staged.txd");
    write_file(out / "a.dff", before);
    ExtractionOptions options;
    options.overwrite = true;
    options.staged_sources = {root / "elsewhere.bin", out / "a.dff"};
    const auto r = run({archive_item("a.dff", 1, 2), archive_item("big.dff", 3, 150)}, options);
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(r.value->extracted, 1u);
    ASSERT_EQ(r.value->failures.size(), 1u);
    EXPECT_EQ(r.value->failures[0].name, "a.dff");
    EXPECT_EQ(r.value->failures[0].message,
              "Extraction target is a file that staged edits read from; it was not written.");
    EXPECT_EQ(read_file(out / "a.dff"), before);
    EXPECT_EQ(read_file(out / "big.dff"), big_bytes);
}

// Names that fold alike are ordered as one target though on a disk that
// keeps case each stays a file of its own, and the archive's own name is
// refused whatever came before it.
TEST_F(ImgExtractorTest, NamesTakenForOneTargetNeverReplaceTheArchive) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows file names ignore case";
#endif
    const stdfs::path archive = out / "arc.img";
    stdfs::rename(root / "arc.img", archive);
    const Bytes before = read_file(archive);
    ExtractionOptions options;
    options.overwrite = true;
    options.workers = 2;
    const auto r = detail::extract_items_with(
        archive, {archive_item("ARC.img", 3, 150), archive_item("arc.img", 1, 2), archive_item("A.DFF", 1, 2)}, out,
        options, {});
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(r.value->extracted, 2u);
    ASSERT_EQ(r.value->failures.size(), 1u);
    EXPECT_EQ(r.value->failures[0].name, "arc.img");
    EXPECT_EQ(r.value->failures[0].message, "Extraction target is the archive being read.");
    EXPECT_EQ(read_file(archive), before);
    EXPECT_EQ(read_file(out / "ARC.img"), big_bytes);
    EXPECT_EQ(tree(out), (std::set<std::string>{"A.DFF", "ARC.img", "arc.img"}));
}

// Two entries whose names differ only in case: separate files on Linux; one
// file on Windows, where the later one is skipped, or replaces the earlier
// one, as the overwrite option says.
TEST_F(ImgExtractorTest, NamesDifferingInCaseFollowTheFileSystem) {
    // The big payload first: run side by side, the small one would end first.
    const std::vector<ExtractionItem> items = {archive_item("A.DFF", 3, 150), archive_item("a.dff", 1, 2)};
    for (bool overwrite : {false, true}) {
        stdfs::remove_all(out);
        stdfs::create_directory(out);
        ExtractionOptions options;
        options.overwrite = overwrite;
        options.workers = 2;
        const auto r = run(items, options);
        ASSERT_TRUE(r.is_ok()) << overwrite;
        EXPECT_TRUE(r.value->failures.empty()) << overwrite;
#ifdef _WIN32
        EXPECT_EQ(r.value->extracted, overwrite ? 2u : 1u) << overwrite;
        EXPECT_EQ(r.value->skipped, overwrite ? 0u : 1u) << overwrite;
        EXPECT_EQ(tree(out).size(), 1u) << overwrite;
        EXPECT_EQ(read_file(out / "a.dff"), overwrite ? padded(a_bytes) : big_bytes) << overwrite;
#else
        EXPECT_EQ(r.value->extracted, 2u) << overwrite;
        EXPECT_EQ(tree(out), (std::set<std::string>{"A.DFF", "a.dff"})) << overwrite;
        EXPECT_EQ(read_file(out / "A.DFF"), big_bytes) << overwrite;
        EXPECT_EQ(read_file(out / "a.dff"), padded(a_bytes)) << overwrite;
#endif
    }
}

// Without overwrite, an item whose target an earlier item of the run was to
// write is decided in item order: written when that one failed (its staged
// file is gone), skipped when one of them left a file.
TEST_F(ImgExtractorTest, WithoutOverwriteATargetAnEarlierItemFailedToWriteIsWritten) {
    const std::vector<ExtractionItem> items = {staged_item("a.dff", root / "gone.txd"), archive_item("a.dff", 1, 2),
                                               staged_item("a.dff", root / "staged.txd")};
    for (const std::size_t workers : {std::size_t{0}, std::size_t{4}}) {
        stdfs::remove_all(out);
        stdfs::create_directory(out);
        ExtractionOptions options;
        options.workers = workers;
        const auto r = run(items, options);
        ASSERT_TRUE(r.is_ok());
        EXPECT_EQ(r.value->extracted, 1u) << workers;
        EXPECT_EQ(r.value->skipped, 1u) << workers;
        ASSERT_EQ(r.value->failures.size(), 1u) << workers;
        EXPECT_EQ(r.value->failures[0].name, "a.dff");
        EXPECT_TRUE(r.value->failures[0].message.starts_with("External staged source file cannot be read: "))
            << r.value->failures[0].message;
        EXPECT_EQ(tree(out), (std::set<std::string>{"a.dff"})) << workers;
        EXPECT_EQ(read_file(out / "a.dff"), padded(a_bytes)) << workers;
    }
}

// Names that repair to one file name keep their own payloads within a run:
// the later ones are numbered before the extension. A file that stood there
// before the run is skipped or replaced as the options say.
TEST_F(ImgExtractorTest, RepairedNameClashesAreNumberedWithinARun) {
    const std::vector<ExtractionItem> items = {archive_item("a/b.dff", 1, 2), archive_item("a:b.dff", 3, 1),
                                               archive_item("A?B.dff", 4, 1), archive_item("x:y", 1, 1),
                                               archive_item("x/y", 3, 1)};
    const Bytes first = padded(a_bytes);
    const Bytes second(big_bytes.begin(), big_bytes.begin() + S);
    const Bytes third(big_bytes.begin() + S, big_bytes.begin() + 2 * S);
    const Bytes x_first(a_bytes.begin(), a_bytes.begin() + S);
    const Bytes old = {7, 7, 7};
    struct Case {
        const char* what;
        bool overwrite;
        bool existed;  // a_b.dff stood in the folder before the run
        std::uint64_t extracted, skipped;
        Bytes a_b;     // content of a_b.dff afterwards
        std::set<std::string> files;
    };
    const std::set<std::string> all = {"a_b.dff", "a_b_2.dff", "A_B_3.dff", "x_y", "x_y_2"};
    const std::vector<Case> cases = {
        {"empty folder, overwrite off", false, false, 5, 0, first, all},
        {"empty folder, overwrite on", true, false, 5, 0, first, all},
#ifdef _WIN32
        // "A_B.dff" is the file that stood there, whatever its case.
        {"file existed, overwrite off", false, true, 2, 3, old, {"a_b.dff", "x_y", "x_y_2"}},
#else
        {"file existed, overwrite off", false, true, 3, 2, old, {"a_b.dff", "A_B.dff", "x_y", "x_y_2"}},
#endif
        {"file existed, overwrite on", true, true, 5, 0, first, all},
    };
    for (const Case& c : cases) {
        stdfs::remove_all(out);
        stdfs::create_directory(out);
        if (c.existed) write_file(out / "a_b.dff", old);
        ExtractionOptions options;
        options.sanitize_names = true;
        options.overwrite = c.overwrite;
        const auto r = run(items, options);
        ASSERT_TRUE(r.is_ok()) << c.what;
        EXPECT_EQ(r.value->extracted, c.extracted) << c.what;
        EXPECT_EQ(r.value->skipped, c.skipped) << c.what;
        EXPECT_TRUE(r.value->failures.empty()) << c.what;
        EXPECT_EQ(tree(out), c.files) << c.what;
        EXPECT_EQ(read_file(out / "a_b.dff"), c.a_b) << c.what;
        EXPECT_EQ(read_file(out / "x_y"), x_first) << c.what;
        EXPECT_EQ(read_file(out / "x_y_2"), second) << c.what;
        if (c.files.contains("a_b_2.dff")) {
            EXPECT_EQ(read_file(out / "a_b_2.dff"), second) << c.what;
            EXPECT_EQ(read_file(out / "A_B_3.dff"), third) << c.what;
        }
    }
}

// The archive is cut short while big.dff is due: the copy fails part way, and
// neither a fragment nor a damaged earlier file remains.
TEST_F(ImgExtractorTest, FailureMidCopyLeavesNoFragment) {
    const Bytes good = pattern_bytes(4000, 7);
    write_file(out / "big.dff", good);
    const std::vector<ExtractionItem> items = {archive_item("a.dff", 1, 2), archive_item("big.dff", 3, 150),
                                               archive_item("fresh.dff", 3, 150), staged_item("s.txd", root / "staged.txd")};
    for (bool overwrite : {true, false}) {
        ExtractionOptions options;
        options.overwrite = overwrite;
        options.progress = [&](std::size_t current, std::size_t, std::string_view) {
            if (current == 2) stdfs::resize_file(root / "arc.img", (3 + 70) * S);
        };
        test::write_raw_img(root / "arc.img", img);
        const auto r = run(items, options);
        ASSERT_TRUE(r.is_ok());
        const auto& f = r.value->failures;
        const std::vector<std::string> expected_names =
            overwrite ? std::vector<std::string>{"big.dff", "fresh.dff"} : std::vector<std::string>{"fresh.dff"};
        ASSERT_EQ(f.size(), expected_names.size());
        for (std::size_t i = 0; i < f.size(); ++i) {
            EXPECT_EQ(f[i].name, expected_names[i]);
            EXPECT_EQ(f[i].message, "Unexpected EOF or read error while reading payload.");
        }
        EXPECT_EQ(read_file(out / "big.dff"), good);
        EXPECT_EQ(tree(out), (std::set<std::string>{"a.dff", "big.dff", "s.txd"}));
    }
}

TEST_F(ImgExtractorTest, CancellationIsASuccessWithTheFlagSet) {
    const std::vector<ExtractionItem> items = {archive_item("a.dff", 1, 2), archive_item("b.dff", 1, 2),
                                               archive_item("c.dff", 1, 2)};
    std::atomic<bool> cancel{true};
    int calls = 0;
    ExtractionOptions options;
    options.workers = 0;  // one loop: each item let go is written before the flag is read again
    options.cancel_flag = &cancel;
    options.progress = [&](std::size_t current, std::size_t, std::string_view) {
        ++calls;
        if (current == 2) cancel = true;
    };
    auto r = run(items, options);
    ASSERT_TRUE(r.is_ok());
    EXPECT_TRUE(r.value->canceled);
    EXPECT_EQ(r.value->requested, 3u);
    EXPECT_EQ(r.value->extracted, 0u);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(stdfs::is_empty(out));

    cancel = false;
    r = run(items, options);  // an item that has started is finished first
    ASSERT_TRUE(r.is_ok());
    EXPECT_TRUE(r.value->canceled);
    EXPECT_EQ(r.value->requested, 3u);
    EXPECT_EQ(r.value->extracted, 2u);
    EXPECT_EQ(tree(out), (std::set<std::string>{"a.dff", "b.dff"}));
}

TEST_F(ImgExtractorTest, WholeCallFailures) {
    const std::vector<ExtractionItem> items = {archive_item("a.dff", 1, 2)};
    auto r = ImgExtractor::extract_items(root / "arc.img", items, root / "staged.txd", {});
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error->message, "Target extraction directory does not exist.");
    EXPECT_EQ(r.error->detail, (root / "staged.txd").string());

    r = ImgExtractor::extract_items(root / "missing.img", items, out, {});
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error->message, "Failed to open archive for extraction.");
    const std::string named = (root / "missing.img").string() + ": ";  // then the system's reason
    EXPECT_EQ(r.error->detail.rfind(named, 0), 0u) << r.error->detail;
    EXPECT_GT(r.error->detail.size(), named.size());

    // Without archive items the archive is never looked at.
    for (const auto& list : {std::vector<ExtractionItem>{}, std::vector<ExtractionItem>{staged_item("s.txd", root / "staged.txd")}}) {
        r = ImgExtractor::extract_items(root / "missing.img", list, out, {});
        ASSERT_TRUE(r.is_ok());
        EXPECT_EQ(r.value->extracted, list.size());
        EXPECT_FALSE(r.value->canceled);
    }
    r = ImgExtractor::extract_items(root / "arc.img", {}, root / "missing", {});
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error->message, "Target extraction directory does not exist.");
}

// Through a reader open on the archive, every payload and the archive's size
// are those of the file opened, whatever takes its name meanwhile: here a
// shorter archive renamed over it, in which big.dff's range would leave the file.
TEST_F(ImgExtractorTest, AnOpenArchiveIsMeasuredAndReadWhateverItsNameLeadsTo) {
    fs::RangeReader reader;
    ASSERT_TRUE(reader.open(root / "arc.img"));
    test::write_raw_img(root / "short.img", RawImg().entry("a.dff", 1, pattern_bytes(S, 9)));
    std::error_code ec;
    stdfs::rename(root / "short.img", root / "arc.img", ec);
    if (ec) GTEST_SKIP() << "the archive cannot be replaced while it is open here: " << ec.message();
    const std::vector<ExtractionItem> items = {archive_item("a.dff", 1, 2), archive_item("big.dff", 3, 150)};
    const auto r = ImgExtractor::extract_items(reader, root / "arc.img", items, out, {});
    ASSERT_TRUE(r.is_ok()) << r.error->message;
    EXPECT_EQ(r.value->extracted, 2u);
    EXPECT_TRUE(r.value->failures.empty());
    EXPECT_TRUE(read_file(out / "a.dff") == padded(a_bytes));
    EXPECT_TRUE(read_file(out / "big.dff") == big_bytes);
}

TEST_F(ImgExtractorTest, SingleEntryToFile) {
    ImgEntry entry;
    entry.name = "big.dff";
    entry.offset_sectors = 3;
    entry.streaming_size = 1;
    entry.archive_size = 150;  // the archive size wins
    const stdfs::path target = out / "one.bin";
    ASSERT_TRUE(ImgExtractor::extract_entry_to_file(root / "arc.img", entry, target, false).is_ok());
    EXPECT_EQ(read_file(target), big_bytes);

    auto r = ImgExtractor::extract_entry_to_file(root / "arc.img", entry, target, false);
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error->message, "Destination file already exists.");
    EXPECT_EQ(r.error->detail, target.string());

    entry.archive_size = 151;
    r = ImgExtractor::extract_entry_to_file(root / "arc.img", entry, target, true);
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error->message, "Entry bounds exceed archive file size.");
    EXPECT_EQ(r.error->detail, "big.dff");
    EXPECT_EQ(read_file(target), big_bytes);
}

// A write refused by the system (here a file-size limit) names the reason,
// and neither a fragment nor a temporary file remains.
TEST_F(ImgExtractorTest, WriteFailuresCarryTheSystemError) {
    if (!test::FileSizeLimit::kAvailable) GTEST_SKIP() << test::FileSizeLimit::kSkipReason;
    ImgEntry entry;
    entry.name = "a.dff";
    entry.offset_sectors = 1;
    entry.streaming_size = 2;
    fs::Result<ExtractionResult> many;
    fs::Result<void> one;
    {
        test::FileSizeLimit limit(1000);
        ASSERT_TRUE(limit.ok());
        many = run({archive_item("a.dff", 1, 2), staged_item("s.txd", root / "staged.txd")}, {});
        one = ImgExtractor::extract_entry_to_file(root / "arc.img", entry, out / "one.dff", false);
    }

    const std::string text = "Write error while writing extracted file. (System error 27: File too large)";
    ASSERT_TRUE(many.is_ok());
    ASSERT_EQ(many.value->failures.size(), 2u);
    EXPECT_EQ(many.value->failures[0].message, text);
    EXPECT_EQ(many.value->failures[1].message, text);
    ASSERT_FALSE(one.is_ok());
    EXPECT_EQ(one.error->message, "Write error while writing extracted file.");
    EXPECT_EQ(one.error->detail, (out / "one.dff").string() + ": System error 27: File too large");
    EXPECT_TRUE(tree(out).empty());
}

}  // namespace
}  // namespace zedireve::core
