// Bounded whole-file reads: the bytes of a regular file up to the limit, and
// a refusal, never a wait, for anything else; as a Result, the caller's
// sentence for each refusal.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>

#include "core/SystemErrorText.h"
#include "core/WholeFile.h"
#include "core/ImgReader.h"
#include "core/RangeReader.h"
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
        WholeFileFailure failure;
        int error;
        const char* message;  // of the Result form
        std::string detail;
    } cases[] = {
        {"ten", 10, WholeFileFailure::None, 0, "", ""},  // exactly the limit
        {"ten", 100, WholeFileFailure::None, 0, "", ""},
        {"empty", 0, WholeFileFailure::None, 0, "", ""},
        {"ten", 9, WholeFileFailure::TooLarge, EFBIG, "large", ""},
        {"missing", 100, WholeFileFailure::Missing, ENOENT, "status", system_error_text(ENOENT)},
        {"folder", 100, WholeFileFailure::NotRegular, EISDIR, "status", system_error_text(EISDIR)},
    };
    const WholeFileMessages messages{"status", "large", "open", "memory", "read"};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + std::to_string(c.limit));
        const WholeFile file = read_whole_file(dir / c.name, c.limit);
        EXPECT_EQ(file.failure, c.failure);
        EXPECT_EQ(file.ok(), c.failure == WholeFileFailure::None);
        EXPECT_EQ(file.error_number, c.error);
        if (file.ok()) {
            const std::string expected = std::string(c.name) == "ten" ? "0123456789" : "";
            EXPECT_EQ(std::string(file.bytes.begin(), file.bytes.end()), expected);
        } else {
            EXPECT_TRUE(file.bytes.empty());
        }

        const Result<std::vector<std::uint8_t>> r = read_whole_file(dir / c.name, c.limit, messages);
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
    WholeFile file;
    EXPECT_TRUE(test::ends_within(test::kBlockedLimit, pipe, [&] { file = read_whole_file(pipe, 1 << 20); }));
    EXPECT_EQ(file.failure, WholeFileFailure::NotRegular);
    EXPECT_EQ(file.error_number, ENOTSUP);
    const Result<std::vector<std::uint8_t>> r = read_whole_file(pipe, 1 << 20, {"status", "", "", "", ""});
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error->detail, kNotRegularFileText);

    RangeReader in;
    EXPECT_TRUE(test::ends_within(test::kBlockedLimit, pipe, [&] { EXPECT_FALSE(in.open(pipe)); }));
    EXPECT_EQ(in.error_number(), ENOTSUP);
    EXPECT_EQ(system_error_text(in.error_code()), kNotRegularFileText);
    EXPECT_TRUE(in.open(dir.path) || system_error_text(in.error_code()) == system_error_text(EISDIR));

    const Result<ImgArchiveData> archive = ImgReader::read(pipe);
    ASSERT_FALSE(archive.is_ok());
    EXPECT_EQ(archive.error->message, std::string(kNotRegularFileText) + ".");
}

// A file that gives its size as 0 but holds bytes (/proc) is read to its
// end, within the limit like any other.
TEST(WholeFile, AFileWhoseSizeReadsZeroIsReadToItsEnd) {
    const std::optional<test::SizedZeroFile> proc = test::sized_zero_file_with_bytes();
    if (!proc) GTEST_SKIP() << test::kNoSizedZeroFileReason;
    const WholeFile file = read_whole_file(proc->path, proc->bytes.size());
    ASSERT_TRUE(file.ok()) << file.error_text();
    EXPECT_EQ(std::string(file.bytes.begin(), file.bytes.end()), proc->bytes);
    const WholeFile short_limit = read_whole_file(proc->path, proc->bytes.size() - 1);
    EXPECT_EQ(short_limit.failure, WholeFileFailure::TooLarge);
    EXPECT_TRUE(short_limit.bytes.empty());
}

}  // namespace
}  // namespace zedireve::core
