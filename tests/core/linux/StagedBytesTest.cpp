// Staged files in a rebuild as other programs on the machine meet them:
// thousands of them under a low limit of open files.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/ImgBuilder.h"
#include "fs/Utf8.h"
#include "support/ChildProgram.h"
#include "support/RawImgWriter.h"

namespace zedireve::core {
namespace {

namespace stdfs = std::filesystem;
using test::Bytes;
using test::pattern_bytes;

BuildEntrySpec staged(const std::string& name, const stdfs::path& file) {
    BuildEntrySpec e;
    e.name = name;
    e.from_external = true;
    e.external_path = file;
    return e;
}

// The payload of entry i of a written archive, its padding cut off.
Bytes payload_of(const Bytes& archive, std::size_t i, std::size_t size) {
    const std::uint8_t* record = archive.data() + 8 + 32 * i;
    const std::size_t offset = std::size_t{record[0]} | std::size_t{record[1]} << 8 | std::size_t{record[2]} << 16 |
                               std::size_t{record[3]} << 24;
    const auto start = archive.begin() + static_cast<std::ptrdiff_t>(offset * 2048);
    if (archive.size() < offset * 2048 + size) return {};
    return Bytes(start, start + static_cast<std::ptrdiff_t>(size));
}

// Open descriptors of this process now.
std::size_t open_descriptors() {
    std::size_t count = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++count;
        ::closedir(d);
    }
    return count - 1;  // the listing's own
}

constexpr rlim_t kOpenFileLimit = 64;
constexpr std::size_t kManyFiles = 3000;

// args: folder, file count. Builds the folder's files 0.bin... twice under
// a limit of kOpenFileLimit open files, with four workers and with none:
// 0 when both pass, hold the same bytes and never had more than three
// quarters of the limit open at a progress call.
const test::Helper kBuildManyStaged("build-many-staged", [](const test::HelperArgs& args) {
    const stdfs::path dir = args.at(0);
    const std::size_t count = std::stoul(args.at(1));
    const rlimit limit{kOpenFileLimit, kOpenFileLimit};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
    RebuildPlan plan;
    for (std::size_t i = 0; i < count; ++i)
        plan.entries.push_back(staged("e" + std::to_string(i) + ".dff", dir / (std::to_string(i) + ".bin")));
    std::size_t peak = 0;
    for (const std::size_t workers : {4u, 0u}) {
        BuildOptions options;
        options.workers = workers;
        options.progress = [&](std::size_t, std::size_t, std::string_view) { peak = std::max(peak, open_descriptors()); };
        const auto r = ImgBuilder::build_to_file(plan, dir / (std::to_string(workers) + ".img"), options);
        if (!r.is_ok()) {
            std::fprintf(stderr, "%s | %s\n", r.error->message.c_str(), r.error->detail.c_str());
            return 3;
        }
    }
    if (test::read_file_bytes(dir / "4.img") != test::read_file_bytes(dir / "0.img")) return 4;
    std::fprintf(stderr, "peak open descriptors: %zu\n", peak);
    return peak <= kOpenFileLimit * 3 / 4 ? 0 : 5;
});

// Thousands of staged files commit under a limit of open files far below
// their number: a few are open at once, whatever the worker count.
TEST(StagedBytes, ThousandsOfStagedFilesCommitWithFewFilesOpen) {
    test::ScratchDir dir;
    std::vector<Bytes> files;
    for (std::size_t i = 0; i < kManyFiles; ++i) {
        files.push_back(pattern_bytes(1 + (i * 37) % 3000, static_cast<std::uint8_t>(i)));
        test::write_file_bytes(dir / (std::to_string(i) + ".bin"), files.back());
    }
    test::ChildProgram child("build-many-staged", {dir.path.string(), std::to_string(kManyFiles)});
    if (!child.started()) GTEST_SKIP() << child.why();
    const std::optional<int> code = child.wait();
    ASSERT_TRUE(code.has_value());
    ASSERT_EQ(*code, 0) << "2: limit refused, 3: build failed, 4: outputs differ, 5: too many files open";
    const Bytes archive = test::read_file_bytes(dir / "4.img");
    for (const std::size_t i : {std::size_t{0}, kManyFiles / 2, kManyFiles - 1})
        EXPECT_EQ(payload_of(archive, i, files[i].size()), files[i]) << "entry " << i;
}

}  // namespace
}  // namespace zedireve::core
