// Bounded whole-file reads: the bytes of a regular file up to the limit, and
// a refusal, never a wait, for anything else; as a Result, the caller's
// sentence for each refusal.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>

#include "core/ImgReader.h"
#include "fs/RangeReader.h"
#include "fs/SystemErrorText.h"
#include "fs/WholeFile.h"
#include "support/NamedPipe.h"
#include "support/ProcFile.h"
#include "support/RawImgWriter.h"

namespace zedireve::core {
namespace {
namespace stdfs = std::filesystem;

void write(const stdfs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

TEST(WholeFile, RegularFilesUpToTheLimitAndRefusalsForTheRest) {
    test::ScratchDir dir;
    write(dir / "empty", "");
    write(dir / "ten", "0123456789");
    stdfs::create_directory(dir / "folder");
    const struct {
        const char* name;
        std::uint64_t limit;
        fs::WholeFileFailure failure;
        int error;
        const char* message;  // of the Result form
        std::string detail;
    } cases[] = {
        {"ten", 10, fs::WholeFileFailure::None, 0, "", ""},  // exactly the limit
        {"ten", 100, fs::WholeFileFailure::None, 0, "", ""},
        {"empty", 0, fs::WholeFileFailure::None, 0, "", ""},
        {"ten", 9, fs::WholeFileFailure::TooLarge, EFBIG, "large", ""},
        {"missing", 100, fs::WholeFileFailure::Missing, ENOENT, "status", fs::system_error_text(ENOENT)},
        {"folder", 100, fs::WholeFileFailure::NotRegular, EISDIR, "status", fs::system_error_text(EISDIR)},
    };
    const fs::WholeFileMessages messages{"status", "large", "open", "memory", "read"};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + std::to_string(c.limit));
        const fs::WholeFile file = fs::read_whole_file(dir / c.name, c.limit);
        EXPECT_EQ(file.failure, c.failure);
        EXPECT_EQ(file.ok(), c.failure == fs::WholeFileFailure::None);
        EXPECT_EQ(file.error_number, c.error);
        if (file.ok()) {
            const std::string expected = std::string(c.name) == "ten" ? "0123456789" : "";
            EXPECT_EQ(std::string(file.bytes.begin(), file.bytes.end()), expected);
        } else {
            EXPECT_TRUE(file.bytes.empty());
        }

        const fs::Result<std::vector<std::uint8_t>> r = fs::read_whole_file(dir / c.name, c.limit, messages);
        ASSERT_EQ(r.is_ok(), file.ok());
        if (r.is_ok()) {
            EXPECT_EQ(*r.value, file.bytes);
        } else {
            EXPECT_EQ(r.error->message, c.message);
            EXPECT_EQ(r.error->detail, c.detail);
        }
    }
}

// Refused, and told in the one text of a file that is not a regular file by
// every reader: the whole-file read, the range reader, the archive reader.
TEST(WholeFile, ANamedPipeIsRefusedWithoutWaitingForAWriter) {
    if (!test::kNamedPipesAvailable) GTEST_SKIP() << test::kNoNamedPipesReason;
    test::ScratchDir dir;
    const stdfs::path pipe = dir / "pipe.json";
    ASSERT_TRUE(test::make_named_pipe(pipe));
    fs::WholeFile file;
    EXPECT_TRUE(test::ends_within(test::kBlockedLimit, pipe, [&] { file = fs::read_whole_file(pipe, 1 << 20); }));
    EXPECT_EQ(file.failure, fs::WholeFileFailure::NotRegular);
    EXPECT_EQ(file.error_number, ENOTSUP);
    const fs::Result<std::vector<std::uint8_t>> r = fs::read_whole_file(pipe, 1 << 20, {"status", "", "", "", ""});
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error->detail, fs::kNotRegularFileText);

    fs::RangeReader in;
    EXPECT_TRUE(test::ends_within(test::kBlockedLimit, pipe, [&] { EXPECT_FALSE(in.open(pipe)); }));
    EXPECT_EQ(in.error_number(), ENOTSUP);
    EXPECT_EQ(fs::system_error_text(in.error_code()), fs::kNotRegularFileText);
    EXPECT_TRUE(in.open(dir.path) || fs::system_error_text(in.error_code()) == fs::system_error_text(EISDIR));

    const fs::Result<ImgArchiveData> archive = ImgReader::read(pipe);
    ASSERT_FALSE(archive.is_ok());
    EXPECT_EQ(archive.error->message, std::string(fs::kNotRegularFileText) + ".");
}

// A file that gives its size as 0 but holds bytes (/proc) is read to its
// end, within the limit like any other.
TEST(WholeFile, AFileWhoseSizeReadsZeroIsReadToItsEnd) {
    const std::optional<test::SizedZeroFile> proc = test::sized_zero_file_with_bytes();
    if (!proc) GTEST_SKIP() << test::kNoSizedZeroFileReason;
    const fs::WholeFile file = fs::read_whole_file(proc->path, proc->bytes.size());
    ASSERT_TRUE(file.ok()) << file.error_text();
    EXPECT_EQ(std::string(file.bytes.begin(), file.bytes.end()), proc->bytes);
    const fs::WholeFile short_limit = fs::read_whole_file(proc->path, proc->bytes.size() - 1);
    EXPECT_EQ(short_limit.failure, fs::WholeFileFailure::TooLarge);
    EXPECT_TRUE(short_limit.bytes.empty());
}

}  // namespace
}  // namespace zedireve::core
