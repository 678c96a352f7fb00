#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/ImgArchive.h"
#include "support/RawImgWriter.h"
#ifndef _WIN32
#include "support/ChildProgram.h"
#endif

namespace zedireve::core {
namespace {

using test::RawImg;
using test::ScratchDir;

constexpr std::uint64_t S = 2048;

TEST(ImgArchive, OpenPassesReaderFailuresOnAndKeepsDamagedArchives) {
    ScratchDir dir;
    fs::Result<ImgArchive> missing = ImgArchive::open(dir / "missing.img", {});
    ASSERT_FALSE(missing.is_ok());
    EXPECT_FALSE(missing.value);
    EXPECT_EQ(missing.error->message, "Archive file does not exist.");
    EXPECT_EQ(missing.error->detail, (dir / "missing.img").string());

    RawImg overlapping;
    overlapping.entry("a.dff", 1, test::pattern_bytes(2 * S, 1)).entry("b.dff", 2, test::pattern_bytes(S, 2));
    test::write_raw_img(dir / "o.img", overlapping);
    fs::Result<ImgArchive> opened = ImgArchive::open(dir / "o.img", {});
    ASSERT_TRUE(opened.is_ok());
    EXPECT_EQ(opened.value->data.entries.size(), 2u);
    EXPECT_EQ(opened.value->report.error_count, 1u);
    EXPECT_EQ(opened.value->report.diagnostics.at(0).code, DiagnosticCode::PayloadOverlap);

    RawImg tiny;
    tiny.file_size = 5;
    test::write_raw_img(dir / "t.img", tiny);
    opened = ImgArchive::open(dir / "t.img", {});
    ASSERT_TRUE(opened.is_ok());
    EXPECT_FALSE(opened.value->data.header_complete);
    EXPECT_EQ(opened.value->report.diagnostics.at(0).code, DiagnosticCode::HeaderTooSmall);
}

TEST(ImgArchive, RevalidateReadsTheCurrentFile) {
    ScratchDir dir;
    RawImg img;
    img.entry("a.dff", 1, test::pattern_bytes(S, 1))
        .entry("b.dff", 2, test::pattern_bytes(S, 2))
        .entry("c.dff", 3, test::pattern_bytes(S, 3));
    test::write_raw_img(dir / "r.img", img);
    ValidationOptions full;
    full.verify_payloads = true;
    fs::Result<ImgArchive> opened = ImgArchive::open(dir / "r.img", full);
    ASSERT_TRUE(opened.is_ok());
    ImgArchive archive = std::move(*opened.value);
    EXPECT_TRUE(archive.report.diagnostics.empty());

    std::filesystem::resize_file(dir / "r.img", 2 * S + 100);
    const ValidationReport returned = archive.revalidate(full);
    ASSERT_EQ(returned.diagnostics.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(returned.diagnostics[i].code, DiagnosticCode::PayloadReadError);
        EXPECT_EQ(returned.diagnostics[i].entry_index, i + 1);
    }
    EXPECT_EQ(archive.report.error_count, 2u);
    EXPECT_EQ(archive.data.entries.size(), 3u);  // the directory is not read again

    EXPECT_TRUE(archive.revalidate({}).diagnostics.empty());
    EXPECT_EQ(archive.report.error_count, 0u);
}

// The archive replaced (a rename) by the same entries in another, shorter
// layout between the directory and the payloads: the full check at open
// reads the payloads of the file its directory came from and finds nothing;
// a later one, by the path, refuses a file whose directory is not the one
// read instead of reading old offsets in it.
TEST(ImgArchive, AFullCheckNeverReadsOffsetsInAFileThatReplacedTheArchive) {
    ScratchDir dir;
    const auto x = test::pattern_bytes(3 * S, 41), y = test::pattern_bytes(S, 42);
    test::write_raw_img(dir / "r.img", RawImg().entry("x.dff", 1, x).entry("y.dff", 9, y));
    const RawImg moved = RawImg().entry("y.dff", 1, y).entry("x.dff", 2, x);
    int replaced = 0;
    std::error_code refused;
    ValidationOptions full;
    full.verify_payloads = true;
    full.before_payloads = [&] {
        test::write_raw_img(dir / "moved.img", moved);
        std::filesystem::rename(dir / "moved.img", dir / "r.img", refused);
        if (!refused) ++replaced;
    };
    fs::Result<ImgArchive> opened = ImgArchive::open(dir / "r.img", full);
    ASSERT_TRUE(opened.is_ok());
    if (refused) GTEST_SKIP() << "no rename over the open archive here (Windows): " << refused.message();
    EXPECT_EQ(replaced, 1);
    EXPECT_TRUE(opened.value->report.diagnostics.empty());
    EXPECT_EQ(opened.value->report.payload_entries_checked, 2u);

    const ValidationReport again = opened.value->revalidate(full);
    EXPECT_EQ(replaced, 2);
    ASSERT_EQ(again.diagnostics.size(), 1u);
    EXPECT_EQ(again.diagnostics[0].code, DiagnosticCode::PayloadOpenFailed);
    EXPECT_EQ(again.diagnostics[0].message,
              "Archive file changed on disk since its directory was read; payloads were not read.");
    EXPECT_EQ(again.diagnostics[0].severity, DiagnosticSeverity::Error);
    EXPECT_EQ(again.payload_entries_checked, 0u);
}

TEST(ImgArchive, CaseInsensitiveLookup) {
    ScratchDir dir;
    RawImg img;
    img.record("player.dff", 10, 0)
        .record("A.txd", 10, 0)
        .record("", 10, 0)
        .record("a.TXD", 10, 0)
        .record("\xC3\x84.dff", 10, 0)
        .record("", 10, 0);
    test::write_raw_img(dir / "n.img", img);
    fs::Result<ImgArchive> opened = ImgArchive::open(dir / "n.img", {});
    ASSERT_TRUE(opened.is_ok());
    const ImgArchive& a = *opened.value;
    EXPECT_EQ(a.find_index_case_insensitive("PLAYER.DFF"), 0u);
    EXPECT_EQ(a.find_index_case_insensitive("a.txd"), 1u);
    EXPECT_EQ(a.find_index_case_insensitive(""), 2u);
    EXPECT_EQ(a.find_index_case_insensitive("\xC3\x84.DFF"), 4u);
    EXPECT_EQ(a.find_index_case_insensitive("\xC3\xA4.dff"), std::nullopt);  // only A-Z fold
    EXPECT_EQ(a.find_index_case_insensitive("player.dff "), std::nullopt);
    EXPECT_EQ(a.find_index_case_insensitive("missing.dff"), std::nullopt);
}

// The name index agrees with a plain scan on many names with case variants,
// repeats and misses, also in a copy of the archive.
TEST(ImgArchive, NameIndexAgreesWithAScan) {
    ScratchDir dir;
    RawImg img;
    std::vector<std::string> names;
    std::mt19937 random(7);
    for (int i = 0; i < 3000; ++i) {
        std::string name = "e" + std::to_string(random() % 2000) + (random() % 2 ? ".DFF" : ".dff");
        if (random() % 3 == 0) name[0] = 'E';
        img.record(name, 10, 0);
        names.push_back(name);
    }
    test::write_raw_img(dir / "many.img", img);
    fs::Result<ImgArchive> opened = ImgArchive::open(dir / "many.img", {});
    ASSERT_TRUE(opened.is_ok());
    const ImgArchive copy = *opened.value;
    ImgArchive scan = copy;
    scan.name_index.clear();  // no index: the lookup scans
    for (int i = 0; i < 4000; ++i) {
        const std::string query = "E" + std::to_string(i % 2500) + (i % 2 ? ".dFf" : ".DFF");
        EXPECT_EQ(copy.find_index_case_insensitive(query), scan.find_index_case_insensitive(query)) << query;
    }
    for (const std::string& name : names) {
        const auto found = copy.find_index_case_insensitive(name);
        ASSERT_TRUE(found.has_value()) << name;
        EXPECT_EQ(found, scan.find_index_case_insensitive(name));
    }
}

#ifndef _WIN32
// Opens args[0] with the address space limited to what is mapped now and
// 512 MiB more: 0 when it fails for want of memory, 2 when it opens, 3 for
// another failure.
const test::Helper kOpenWithLittleMemory("open-with-little-memory", [](const test::HelperArgs& args) {
    const std::filesystem::path path = args.at(0);
    long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max =
        static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (512ull << 20);
    ::setrlimit(RLIMIT_AS, &limit);
    const fs::Result<ImgArchive> opened = ImgArchive::open(path, {});
    if (opened.is_ok()) return 2;
    return opened.error->message == "Not enough memory to read the archive directory." &&
                   opened.error->detail == path.string()
               ? 0
               : 3;
});
#endif

// A count of 0xFFFFFFFF in a sparse 1 GiB file asks for millions of records.
// Opened in another program whose address space is limited, it must come
// back with a failure instead of ending the process.
TEST(ImgArchive, DirectoryTooLargeForMemoryIsAFailure) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator ends the process instead of throwing";
#elif defined(_WIN32)
    GTEST_SKIP() << "needs fork and an address-space limit, which Windows lacks";
#else
    ScratchDir dir;
    const auto path = dir / "huge.img";
    {
        std::ofstream out(path, std::ios::binary);
        out.write("VER2\xFF\xFF\xFF\xFF", 8);
    }
    std::filesystem::resize_file(path, 1ull << 30);

    std::string why;
    const std::optional<int> code = test::run_child_program("open-with-little-memory", {path.string()}, why);
    ASSERT_TRUE(code.has_value()) << why;
    EXPECT_EQ(*code, 0) << "2: opened, 3: another failure, above 128: ended by a signal";
#endif
}

}  // namespace
}  // namespace zedireve::core
