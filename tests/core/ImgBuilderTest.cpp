#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/BinaryIO.h"
#include "core/ImgBuilder.h"
#include "fs/FileOutput.h"
#include "fs/Sha256.h"
#include "fs/SystemErrorText.h"
#include "support/FileSizeLimit.h"
#include "support/NamedPipe.h"
#include "support/RawImgWriter.h"
#include "support/StagedEntry.h"
#include "support/UnreadableFile.h"

namespace zedireve::core {
namespace {

// What the open of a file that is not there says: the failed call's own code.
#ifdef _WIN32
const std::string kNoSuchFileText = fs::system_error_text(std::error_code(ERROR_FILE_NOT_FOUND, std::system_category()));
#else
const std::string kNoSuchFileText = fs::system_error_text(ENOENT);
#endif

namespace stdfs = std::filesystem;
using test::Bytes;
using test::pattern_bytes;
using test::staged;
using test::raw_name_field;
using test::ScratchDir;

void write_file(const stdfs::path& p, const Bytes& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << p;
}

Bytes read_file(const stdfs::path& p) {
    std::error_code ec;
    Bytes bytes(static_cast<std::size_t>(stdfs::file_size(p, ec)));
    std::ifstream in(p, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// Position of the first non-zero byte in [from, to), or `to`.
std::uint64_t first_nonzero(const Bytes& b, std::uint64_t from, std::uint64_t to) {
    const auto it = std::find_if(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to),
                                 [](std::uint8_t x) { return x != 0; });
    return static_cast<std::uint64_t>(it - b.begin());
}

Bytes slice(const Bytes& b, std::size_t from, std::size_t count) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + count));
}

constexpr const char* kStagedChanged = "Staged file changed while the rebuild read it.";

// Another file of `size` bytes renamed over `path`: the name leads elsewhere,
// while a reader of the old file still reads it whole.
// Windows refuses the rename while a reader holds the file: then the
// change is not made, and this is set.
bool replace_refused = false;

void replace_file(const stdfs::path& path, std::size_t size) {
    stdfs::path fresh = path;
    fresh += ".new";
    write_file(fresh, pattern_bytes(size, 11));
    std::error_code ec;
    stdfs::rename(fresh, path, ec);
    if (ec) {
        replace_refused = true;
        stdfs::remove(fresh, ec);
    }
}

// ---- Independent re-reader -------------------------------------------------
// What a written archive must hold for one entry: its record and the first
// bytes of its payload; every other byte of its sectors must be zero.
struct Expected {
    std::array<char, 24> name_field{};
    std::uint16_t streaming_size = 0;
    std::uint16_t archive_size = 0;
    std::uint32_t sectors = 0;
    Bytes content;
};

std::uint32_t le32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24; }
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// Checks every byte of the file: header, records with all 24 name bytes, the
// zero padding after the directory, contiguous payloads in order with their
// zero padding, zero-sector offsets, and the exact file length.
void expect_archive(const stdfs::path& file, const std::vector<Expected>& want) {
    const Bytes bytes = read_file(file);
    const std::uint64_t n = want.size();
    const std::uint64_t dir_bytes = 8 + 32 * n;
    const std::uint64_t dir_sectors = (dir_bytes + 2047) / 2048;
    std::uint64_t total = dir_sectors;
    for (const Expected& e : want) total += e.sectors;
    ASSERT_EQ(bytes.size(), total * 2048) << "file length";

    EXPECT_EQ(std::memcmp(bytes.data(), "VER2", 4), 0);
    EXPECT_EQ(le32(bytes.data() + 4), n);
    EXPECT_EQ(first_nonzero(bytes, dir_bytes, dir_sectors * 2048), dir_sectors * 2048) << "directory padding";

    std::uint64_t sector = dir_sectors;
    for (std::size_t i = 0; i < want.size(); ++i) {
        const Expected& e = want[i];
        const std::uint8_t* rec = bytes.data() + 8 + 32 * i;
        EXPECT_EQ(le32(rec), sector) << "offset of entry " << i;
        EXPECT_EQ(le16(rec + 4), e.streaming_size) << "entry " << i;
        EXPECT_EQ(le16(rec + 6), e.archive_size) << "entry " << i;
        EXPECT_EQ(std::memcmp(rec + 8, e.name_field.data(), 24), 0) << "name field of entry " << i;
        ASSERT_LE(e.content.size(), std::uint64_t{e.sectors} * 2048);
        const std::uint64_t start = sector * 2048, end = start + std::uint64_t{e.sectors} * 2048;
        EXPECT_TRUE(std::equal(e.content.begin(), e.content.end(), bytes.begin() + static_cast<std::ptrdiff_t>(start)))
            << "payload of entry " << i;
        EXPECT_EQ(first_nonzero(bytes, start + e.content.size(), end), end) << "padding of entry " << i;
        sector += e.sectors;
    }
}

// ---- Plan helpers -----------------------------------------------------------
BuildEntrySpec kept(const std::string& name, std::uint64_t offset, std::uint16_t streaming, std::uint16_t archive) {
    BuildEntrySpec e;
    e.name = name;
    e.source_offset = offset;
    e.original_streaming_size = streaming;
    e.original_archive_size = archive;
    e.keep_size_fields = true;
    return e;
}

using Progress = std::vector<std::tuple<std::size_t, std::size_t, std::string>>;

BuildOptions recording(Progress& seen) {
    BuildOptions o;
    o.progress = [&seen](std::size_t cur, std::size_t total, std::string_view name) {
        seen.emplace_back(cur, total, std::string(name));
    };
    return o;
}

// A source archive of ten sectors: the directory sector, then nine sectors of
// recognisable bytes (none of them zero-only), so copied ranges show their origin.
Bytes make_source(const stdfs::path& p) {
    test::RawImg img;
    img.record("a.dff", 1, 9);
    img.payload(1, pattern_bytes(9 * 2048, 3));
    test::write_raw_img(p, img);
    return read_file(p);
}

TEST(ImgBuilder, WritesEveryByteOfAMixedPlan) {
    ScratchDir dir;
    const Bytes source = make_source(dir / "src.img");
    ASSERT_EQ(source.size(), 10u * 2048);
    const Bytes one = {0xAB};
    const Bytes exact = pattern_bytes(4096, 9);
    const Bytes odd = pattern_bytes(2049, 17);
    write_file(dir / "one.bin", one);
    write_file(dir / "empty.bin", {});
    write_file(dir / "exact.bin", exact);
    write_file(dir / "odd.bin", odd);

    RebuildPlan plan;
    plan.source_path = dir / "src.img";
    plan.entries.push_back(kept("kept.dff", 2048, 5, 3));  // archive size decides: 3 sectors
    plan.entries.push_back(staged("one.txd", dir / "one.bin"));
    plan.entries.push_back(staged("empty.col", dir / "empty.bin"));
    BuildEntrySpec resized;  // sized from bytes: whole sectors copied, tail included
    resized.name = "resized.ifp";
    resized.source_offset = 8192;
    resized.source_size = 3000;
    plan.entries.push_back(resized);
    plan.entries.push_back(staged("exact.ipl", dir / "exact.bin"));
    BuildEntrySpec raw = kept("raw.ide", 4096, 1, 0);
    raw.keep_raw_name = true;
    raw.raw_name = raw_name_field(std::string("raw.ide\0junk", 12));
    plan.entries.push_back(raw);
    plan.entries.push_back(staged("abcdefghijklmnopqrs.dat", dir / "odd.bin"));  // 23 bytes
    plan.entries.push_back(kept("tail.cfg", source.size(), 0, 0));              // 0 sectors at the very end

    Progress seen;
    const auto r = ImgBuilder::build_to_file(plan, dir / "out.img", recording(seen));
    ASSERT_TRUE(r.is_ok()) << r.error->message << " | " << r.error->detail;

    const std::vector<Expected> want = {
        {raw_name_field("kept.dff"), 5, 3, 3, slice(source, 2048, 3 * 2048)},
        {raw_name_field("one.txd"), 1, 0, 1, one},
        {raw_name_field("empty.col"), 0, 0, 0, {}},
        {raw_name_field("resized.ifp"), 2, 0, 2, slice(source, 8192, 2 * 2048)},
        {raw_name_field("exact.ipl"), 2, 0, 2, exact},
        {raw.raw_name, 1, 0, 1, slice(source, 4096, 2048)},
        {raw_name_field("abcdefghijklmnopqrs.dat"), 2, 0, 2, odd},
        {raw_name_field("tail.cfg"), 0, 0, 0, {}},
    };
    expect_archive(dir / "out.img", want);
    EXPECT_EQ(r.value->output_path, dir / "out.img");
    EXPECT_EQ(r.value->entry_count, 8u);
    EXPECT_EQ(r.value->total_bytes, stdfs::file_size(dir / "out.img"));
    EXPECT_TRUE(r.value->verified);

    Progress expected_progress;
    for (std::size_t i = 0; i < plan.entries.size(); ++i) expected_progress.emplace_back(i + 1, 8, plan.entries[i].name);
    EXPECT_EQ(seen, expected_progress);
    EXPECT_EQ(read_file(dir / "src.img"), source);
    EXPECT_EQ(read_file(dir / "one.bin"), one);
}

// Directory sizes around the sector boundary; staged-only plans never look at the source.
TEST(ImgBuilder, DirectoryPaddingAndSourceFreePlans) {
    ScratchDir dir;
    write_file(dir / "x.bin", {0x5A});
    for (std::size_t count : {0u, 1u, 63u, 64u}) {
        RebuildPlan plan;
        plan.source_path = dir / "no-such-archive.img";
        std::vector<Expected> want;
        for (std::size_t i = 0; i < count; ++i) {
            const std::string name = "e" + std::to_string(i) + ".dff";
            plan.entries.push_back(staged(name, dir / "x.bin"));
            want.push_back({raw_name_field(name), 1, 0, 1, {0x5A}});
        }
        Progress seen;
        const stdfs::path out = dir / ("out" + std::to_string(count) + ".img");
        const auto r = ImgBuilder::build_to_file(plan, out, recording(seen));
        ASSERT_TRUE(r.is_ok()) << count << ": " << r.error->message << " | " << r.error->detail;
        expect_archive(out, want);
        EXPECT_EQ(seen.size(), count);
        EXPECT_EQ(r.value->entry_count, count);
        EXPECT_EQ(r.value->total_bytes, stdfs::file_size(out));
        if (count > 0) {
            // The first payload starts at 2048 up to 63 entries and at 4096 from 64.
            const Bytes b = read_file(out);
            EXPECT_EQ(le32(b.data() + 8), count == 64 ? 2u : 1u);
        }
    }
    EXPECT_EQ(stdfs::file_size(dir / "out0.img"), 2048u);
}

// Refusals before anything is written: the output path keeps what it held.
TEST(ImgBuilder, PlanAndPathRefusalsCreateNothing) {
    ScratchDir dir;
    const Bytes source = make_source(dir / "src.img");  // 20,480 bytes
    const Bytes staged_bytes = pattern_bytes(100, 1);
    write_file(dir / "s.bin", staged_bytes);
    stdfs::create_directory(dir / "folder");
    const Bytes victim = pattern_bytes(50, 2);
    write_file(dir / "victim.bin", victim);
#ifndef _WIN32  // the Windows build's std::filesystem cannot make links
    stdfs::create_symlink(dir / "victim.bin", dir / "link.img");
    stdfs::create_symlink(dir / "elsewhere.img", dir / "dangling.img");
#endif

    BuildEntrySpec too_big;  // sized from bytes beyond one size field
    too_big.name = "big.dff";
    too_big.source_size = 134215681;

    struct Case {
        const char* what;
        std::vector<BuildEntrySpec> entries;
        stdfs::path source;
        stdfs::path output;
        std::string message;
        std::string detail;
    };
    const stdfs::path src = dir / "src.img";
    const stdfs::path out = dir / "out.img";
    std::vector<Case> cases = {
        {"invalid name", {staged("ok.dff", dir / "s.bin"), staged("bad|name.dff", dir / "s.bin")}, src, out,
         "Invalid entry filename in rebuild plan.", "bad|name.dff: Filename contains path or Windows-forbidden characters."},
        {"duplicate by case", {kept("a.dff", 2048, 1, 0), staged("A.DFF", dir / "s.bin")}, src, out,
         "Duplicate entry filename in rebuild plan.", "A.DFF"},
        {"last sector one byte past the end", {kept("a.dff", 2049, 9, 0)}, src, out,
         "Original archive entry payload is out of bounds and cannot be safely copied.", "a.dff"},
        {"zero sectors beyond the end", {kept("z.dff", source.size() + 1, 0, 0)}, src, out,
         "Original archive entry payload is out of bounds and cannot be safely copied.", "z.dff"},
        {"byte size beyond a size field", {too_big}, src, out,
         "File exceeds maximum VER2 entry size (134,215,680 bytes / 65,535 sectors).", "big.dff"},
        {"staged file missing", {staged("m.dff", dir / "missing.bin")}, src, out,
         "External staged file does not exist or is not a regular file.", (dir / "missing.bin").string()},
        {"staged path is a folder", {staged("f.dff", dir / "folder")}, src, out,
         "External staged file does not exist or is not a regular file.", (dir / "folder").string()},
        {"source missing", {kept("a.dff", 2048, 1, 0)}, dir / "gone.img", out,
         "Cannot open original archive during rebuild.", (dir / "gone.img").string() + ": " + kNoSuchFileText},
        {"output is the source", {kept("a.dff", 2048, 1, 0)}, src, src,
         "Rebuild output path is the original archive or a staged file.", src.string()},
        {"output is the source, all staged", {staged("s.dff", dir / "s.bin")}, src, src,
         "Rebuild output path is the original archive or a staged file.", src.string()},
        {"output is a staged file", {kept("a.dff", 2048, 1, 0), staged("s.dff", dir / "s.bin")}, src, dir / "s.bin",
         "Rebuild output path is the original archive or a staged file.", (dir / "s.bin").string()},
        {"output is a folder", {staged("s.dff", dir / "s.bin")}, src, dir / "folder",
         "Rebuild output path exists and is not a regular file.", (dir / "folder").string()},
        {"output folder missing", {staged("s.dff", dir / "s.bin")}, src, dir / "nope" / "out.img",
         "Failed to create temporary rebuild file.", (dir / "nope" / "out.img").string()},
    };
#ifndef _WIN32
    cases.push_back({"output is a link to another file", {staged("s.dff", dir / "s.bin")}, src, dir / "link.img",
                     "Rebuild output path exists and is not a regular file.", (dir / "link.img").string()});
    cases.push_back({"output is a dangling link", {staged("s.dff", dir / "s.bin")}, src, dir / "dangling.img",
                     "Rebuild output path exists and is not a regular file.", (dir / "dangling.img").string()});
    // The plan's first look at a staged file opens nothing, and refuses
    // every kind the open refuses (a pipe with no writer, never waited on).
    ASSERT_TRUE(test::make_named_pipe(dir / "pipe.bin"));
    const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(socket, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (dir / "socket.bin").string();
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    socket_path.copy(address.sun_path, socket_path.size());
    ASSERT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    stdfs::create_directory_symlink(dir / "folder", dir / "folder-link");
    const stdfs::path kinds[] = {dir / "pipe.bin",     "/dev/null",           dir / "socket.bin",
                                 dir / "dangling.img", dir / "folder-link", dir / "s.bin" / "x"};
    for (const stdfs::path& kind : kinds)
        cases.push_back({"staged path of another kind", {staged("k.dff", kind)}, src, out,
                         "External staged file does not exist or is not a regular file.", kind.string()});
#endif
    for (const Case& c : cases) {
        RebuildPlan plan{c.source, c.entries};
        Progress seen;
        const auto r = ImgBuilder::build_to_file(plan, c.output, recording(seen));
        ASSERT_FALSE(r.is_ok()) << c.what;
        EXPECT_EQ(r.error->message, c.message) << c.what;
        EXPECT_EQ(r.error->detail, c.detail) << c.what;
        EXPECT_TRUE(seen.empty()) << c.what;
        EXPECT_FALSE(stdfs::exists(out)) << c.what;
        EXPECT_EQ(read_file(src), source) << c.what;
        EXPECT_EQ(read_file(dir / "s.bin"), staged_bytes) << c.what;
        EXPECT_TRUE(stdfs::is_directory(dir / "folder")) << c.what;
        EXPECT_EQ(read_file(dir / "victim.bin"), victim) << c.what;
#ifndef _WIN32
        EXPECT_TRUE(stdfs::is_symlink(dir / "link.img")) << c.what;
#endif
        EXPECT_FALSE(stdfs::exists(dir / "elsewhere.img")) << c.what;
    }
#ifndef _WIN32
    ::close(socket);
#endif
}

TEST(ImgBuilder, StagedFileSizeLimit) {
    ScratchDir dir;
    {  // sparse files: no disk space taken
        std::ofstream(dir / "max.bin").close();
        std::ofstream(dir / "over.bin").close();
    }
    stdfs::resize_file(dir / "max.bin", 134215680);
    stdfs::resize_file(dir / "over.bin", 134215681);

    RebuildPlan over{{}, {staged("over.dff", dir / "over.bin")}};
    const auto refused = ImgBuilder::build_to_file(over, dir / "a.img", {});
    ASSERT_FALSE(refused.is_ok());
    EXPECT_EQ(refused.error->message, "File exceeds maximum VER2 entry size (134,215,680 bytes / 65,535 sectors).");
    EXPECT_EQ(refused.error->detail, "over.dff");
    EXPECT_FALSE(stdfs::exists(dir / "a.img"));

    RebuildPlan max{{}, {staged("max.dff", dir / "max.bin")}};
    const auto accepted = ImgBuilder::build_to_file(max, dir / "b.img", {});
    ASSERT_TRUE(accepted.is_ok()) << accepted.error->message;
    expect_archive(dir / "b.img", {{raw_name_field("max.dff"), 65535, 0, 65535, {}}});
}

// A sector total of exactly 0xFFFFFFFF passes the plan check (the build then
// stops at a preset cancel flag); one sector more is refused. The entries all
// copy the same 65,535-sector range of a sparse source.
TEST(ImgBuilder, SectorTotalLimit) {
    ScratchDir dir;
    std::ofstream(dir / "src.img").close();
    stdfs::resize_file(dir / "src.img", 65535ull * 2048);

    const std::uint64_t n = 65537;
    const std::uint64_t dir_sectors = (8 + 32 * n + 2047) / 2048;
    const std::uint64_t last = 0xFFFFFFFFull - dir_sectors - (n - 1) * 65535;
    ASSERT_LE(last, 65535u);
    RebuildPlan plan;
    plan.source_path = dir / "src.img";
    for (std::uint64_t i = 0; i + 1 < n; ++i) plan.entries.push_back(kept("e" + std::to_string(i), 0, 65535, 0));
    plan.entries.push_back(kept("last", 0, static_cast<std::uint16_t>(last), 0));

    const std::atomic<bool> cancel{true};
    BuildOptions options;
    options.cancel_flag = &cancel;
    const auto fits = ImgBuilder::build_to_file(plan, dir / "out.img", options);
    ASSERT_FALSE(fits.is_ok());
    EXPECT_EQ(fits.error->message, "Rebuild canceled by user.");
    EXPECT_FALSE(stdfs::exists(dir / "out.img"));

    plan.entries.back().original_streaming_size = static_cast<std::uint16_t>(last + 1);
    const auto over = ImgBuilder::build_to_file(plan, dir / "out.img", options);
    ASSERT_FALSE(over.is_ok());
    EXPECT_EQ(over.error->message, "Total archive sector count exceeds 32-bit VER2 limit.");
    EXPECT_EQ(over.error->detail, "");
    EXPECT_FALSE(stdfs::exists(dir / "out.img"));
}

// Faults injected while payloads are copied: each failure removes the output.
TEST(ImgBuilder, FailuresWhileCopyingRemoveTheOutput) {
    struct Case {
        const char* what;
        bool cancel_before = false;
        std::function<void(std::size_t current, const stdfs::path& dir, std::atomic<bool>& cancel)> inject;
        std::string message;  // empty: the build succeeds
        std::string detail;
        std::size_t progress_calls;
    };
    const std::vector<Case> cases = {
        {"cancel already set", true, nullptr, "Rebuild canceled by user.", "", 0},
        {"cancel during entry 1", false,
         [](std::size_t cur, const stdfs::path&, std::atomic<bool>& c) { if (cur == 1) c = true; },
         "Rebuild canceled by user.", "", 1},
        {"cancel during the last entry is too late", false,
         [](std::size_t cur, const stdfs::path&, std::atomic<bool>& c) { if (cur == 3) c = true; }, "", "", 3},
        {"source cut short", false,
         [](std::size_t cur, const stdfs::path& d, std::atomic<bool>&) { if (cur == 3) stdfs::resize_file(d / "src.img", 4096); },
         kSourceEndedMessage, "c.col", 3},
        // A staged file is hashed before its progress and copied after it,
        // through one open: a change of its bytes there fails the build, never
        // a part of it stored, and the reason says what became of it.
        {"staged file deleted", false,
         [](std::size_t cur, const stdfs::path& d, std::atomic<bool>&) { if (cur == 2) stdfs::remove(d / "s.bin"); },
         kStagedChanged, "<s.bin>: was removed or moved while it was read", 2},
        {"staged file shrank", false,
         [](std::size_t cur, const stdfs::path& d, std::atomic<bool>&) { if (cur == 2) stdfs::resize_file(d / "s.bin", 100); },
         kStagedChanged, "<s.bin>: shrank from 3000 to 100 bytes while it was read", 2},
        {"staged file grew", false,
         [](std::size_t cur, const stdfs::path& d, std::atomic<bool>&) {
             if (cur == 2) std::ofstream(d / "s.bin", std::ios::binary | std::ios::app) << std::string(2000, '\xFF');
         },
         kStagedChanged, "<s.bin>: grew from 3000 to 5000 bytes while it was read", 2},
        {"staged file replaced by a larger one", false,
         [](std::size_t cur, const stdfs::path& d, std::atomic<bool>&) { if (cur == 2) replace_file(d / "s.bin", 50000); },
         kStagedChanged, "<s.bin>: was replaced by a file with other bytes while it was read", 2},
        {"staged file replaced by a smaller one", false,
         [](std::size_t cur, const stdfs::path& d, std::atomic<bool>&) { if (cur == 2) replace_file(d / "s.bin", 10); },
         kStagedChanged, "<s.bin>: was replaced by a file with other bytes while it was read", 2},
        {"staged file replaced by one of the same size", false,
         [](std::size_t cur, const stdfs::path& d, std::atomic<bool>&) { if (cur == 2) replace_file(d / "s.bin", 3000); },
         kStagedChanged, "<s.bin>: was replaced by a file with other bytes while it was read", 2},
        {"staged file rewritten in place, same size", false,
         [](std::size_t cur, const stdfs::path& d, std::atomic<bool>&) {
             if (cur == 2) write_file(d / "s.bin", pattern_bytes(3000, 9));
         },
         kStagedChanged, "<s.bin>: its bytes changed while it was read", 2},
        // Its bytes decide: a new stamp, or a new file of the same bytes at
        // its name (an editor's save), is no change.
        {"staged file's modification time set", false,
         [](std::size_t cur, const stdfs::path& d, std::atomic<bool>&) {
             if (cur == 2) stdfs::last_write_time(d / "s.bin", stdfs::last_write_time(d / "s.bin") + std::chrono::hours(2));
         },
         "", "", 3},
        {"staged file replaced by one of the same bytes", false,
         [](std::size_t cur, const stdfs::path& d, std::atomic<bool>&) {
             if (cur != 2) return;
             write_file(d / "s.bin.new", pattern_bytes(3000, 5));
             std::error_code ec;
             stdfs::rename(d / "s.bin.new", d / "s.bin", ec);
             if (ec) replace_refused = true;
         },
         "", "", 3},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        const Bytes source = make_source(dir / "src.img");
        const Bytes staged_bytes = pattern_bytes(3000, 5);
        write_file(dir / "s.bin", staged_bytes);
        // Its modification time well before any change, whatever the clock's step.
        stdfs::last_write_time(dir / "s.bin", stdfs::last_write_time(dir / "s.bin") - std::chrono::hours(1));
        RebuildPlan plan{dir / "src.img",
                         {kept("a.dff", 2048, 1, 0), staged("b.txd", dir / "s.bin"), kept("c.col", 8192, 2, 0)}};

        std::atomic<bool> cancel{c.cancel_before};
        std::size_t calls = 0;
        BuildOptions options;
        options.cancel_flag = &cancel;
        // Inputs hashed on this thread: no worker holds a file the case
        // changes (Wine then defers a delete and still opens the file).
        options.workers = 0;
        options.progress = [&](std::size_t cur, std::size_t, std::string_view) {
            ++calls;
            if (c.inject) c.inject(cur, dir.path, cancel);
        };
        replace_refused = false;
        const auto r = ImgBuilder::build_to_file(plan, dir / "out.img", options);
#ifdef _WIN32
        // Windows keeps the name of a file deleted while open for sharing
        // until its last handle closes: the plan's open reads it whole.
        if (std::string_view(c.what) == "staged file deleted" && r.is_ok()) continue;
        if (replace_refused) continue;
#endif
        EXPECT_EQ(calls, c.progress_calls) << c.what;
        if (c.message.empty()) {
            ASSERT_TRUE(r.is_ok()) << c.what << ": " << r.error->message;
            expect_archive(dir / "out.img", {{raw_name_field("a.dff"), 1, 0, 1, slice(source, 2048, 2048)},
                                             {raw_name_field("b.txd"), 2, 0, 2, staged_bytes},
                                             {raw_name_field("c.col"), 2, 0, 2, slice(source, 8192, 4096)}});
            continue;
        }
        ASSERT_FALSE(r.is_ok()) << c.what;
        EXPECT_EQ(r.error->message, c.message) << c.what;
        const std::string detail =
            c.detail.starts_with("<s.bin>") ? fs::path_to_utf8(dir / "s.bin") + c.detail.substr(7) : c.detail;
        EXPECT_EQ(r.error->detail, detail) << c.what;
        EXPECT_FALSE(stdfs::exists(dir / "out.img")) << c.what;
    }
}

// A staged file that the copy's open finds other than the plan's first
// look found it, of another size or another file, is refused: the
// directory holds the planned size.
TEST(ImgBuilder, AStagedFileChangedBeforeItsCopyOpensIsRefused) {
    struct Case {
        const char* what;
        std::function<void(const stdfs::path& dir)> change;  // what happens to s.bin
        std::string detail;                                 // after the file's name
    };
    const Case cases[] = {
        {"grown",
         [](const stdfs::path& dir) {
             std::ofstream(dir / "s.bin", std::ios::binary | std::ios::app) << std::string(2000, 'x');
         },
         "grew from 3000 to 5000 bytes while it was read"},
        {"replaced by a file of its size",
         [](const stdfs::path& dir) {
             write_file(dir / "other.bin", pattern_bytes(3000, 6));
             stdfs::rename(dir / "other.bin", dir / "s.bin");
         },
         "was replaced by another file while it was read"},
    };
    ScratchDir dir;
    make_source(dir / "src.img");
    const RebuildPlan plan{dir / "src.img",
                           {kept("a.dff", 2048, 1, 0), staged("b.txd", dir / "s.bin"), kept("c.col", 8192, 2, 0)}};
    for (const Case& c : cases) {
        for (const std::size_t workers : {0u, 2u}) {
            SCOPED_TRACE(std::string(c.what) + ", workers " + std::to_string(workers));
            BuildOptions options;
            options.workers = workers;
            // Changed once the plan looked at it, before any payload: at the header's write.
            write_file(dir / "s.bin", pattern_bytes(3000, 5));
            const fs::FileOutputFault change(fs::FileOutputStep::Write, [&] { c.change(dir.path); }, 0, 1);
            const auto r = ImgBuilder::build_to_file(plan, dir / "out.img", options);
            ASSERT_FALSE(r.is_ok());
            EXPECT_EQ(r.error->message, kStagedChanged);
            EXPECT_EQ(r.error->detail, fs::path_to_utf8(dir / "s.bin") + ": " + c.detail);
            EXPECT_FALSE(stdfs::exists(dir / "out.img"));
        }
    }
}

// A staged file rewritten between its hash and its copy, and back before
// its last look (which a disk whose times have no fraction may not see at
// all), leaves other bytes in the output: the verification tells it as the
// staged change it is, not as a damaged disk.
TEST(ImgBuilder, AStagedFileRewrittenBetweenItsHashAndItsCopyIsToldAsChanged) {
    ScratchDir dir;
    make_source(dir / "src.img");
    const Bytes original = pattern_bytes(3000, 5);
    const RebuildPlan plan{dir / "src.img",
                           {kept("a.dff", 2048, 1, 0), staged("b.txd", dir / "s.bin"), kept("c.col", 8192, 2, 0)}};
    for (const std::size_t workers : {0u, 2u}) {
        SCOPED_TRACE(workers);
        write_file(dir / "s.bin", original);
        BuildOptions options;
        options.workers = workers;
        int step = 0;  // 1 from the staged entry's progress on: its copy's first write swaps, the next swaps back
        options.progress = [&](std::size_t cur, std::size_t, std::string_view) {
            if (cur == 2) step = 1;
        };
        const fs::FileOutputFault swap(fs::FileOutputStep::Write, [&] {
            if (step == 1) write_file(dir / "s.bin", pattern_bytes(3000, 9));
            if (step == 2) write_file(dir / "s.bin", original);
            if (step > 0) ++step;
        });
        const auto r = ImgBuilder::build_to_file(plan, dir / "out.img", options);
        EXPECT_GE(step, 3);
        ASSERT_FALSE(r.is_ok());
        EXPECT_EQ(r.error->message, kStagedChanged);
        EXPECT_EQ(r.error->detail, fs::path_to_utf8(dir / "s.bin") + ": its bytes changed while it was read");
        EXPECT_FALSE(stdfs::exists(dir / "out.img"));
    }
}

// An input that exists but cannot be read (another program holds it without
// sharing on Windows; on Linux a file this thread may not read): the failure
// names the file and the system's reason, and no output remains.
TEST(ImgBuilder, AnInputThatCannotBeOpenedIsNamedWithTheSystemsReason) {
#ifdef _WIN32
    const std::string reason = fs::system_error_text(std::error_code(ERROR_SHARING_VIOLATION, std::system_category()));
    EXPECT_EQ(reason.rfind("Win32 error 32: ", 0), 0u) << reason;
#else
    const std::string reason = "System error 13: Permission denied";
#endif
    struct Case {
        const char* held;  // the input that cannot be read
        const char* message;
    };
    const Case cases[] = {
        {"src.img", "Cannot open original archive during rebuild."},
        {"s.bin", "Failed to open staged external file during rebuild."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.held);
        ScratchDir dir;
        make_source(dir / "src.img");
        write_file(dir / "s.bin", pattern_bytes(3000, 5));
        const RebuildPlan plan{dir / "src.img", {kept("a.dff", 2048, 1, 0), staged("b.txd", dir / "s.bin")}};
        test::UnreadableFile unreadable(dir / c.held);
        if (!unreadable.skip_reason().empty()) GTEST_SKIP() << unreadable.skip_reason();
        if (!unreadable.hold()) GTEST_SKIP() << unreadable.skip_reason();
        BuildOptions options;
        options.workers = 0;  // every read on this thread, which may not read the file
        const auto r = ImgBuilder::build_to_file(plan, dir / "out.img", options);
        unreadable.let_go();
        ASSERT_FALSE(r.is_ok());
        EXPECT_EQ(r.error->message, c.message);
        EXPECT_EQ(r.error->detail, (dir / c.held).string() + ": " + reason);
        EXPECT_FALSE(stdfs::exists(dir / "out.img"));
    }
}

// The verification on its own, fed layouts the test derives from what it planned.
// The source holds what a rebuild took from it until one of those bytes
// changes; bytes the plan drops (between and after the entries it keeps)
// and staged files are not the source's to compare.
TEST(ImgBuilder, TheSourceStillHoldsWhatTheRebuildTookFromIt) {
    struct Case {
        const char* what;
        std::uint64_t at;  // the source's byte flipped, or none
        bool holds;
    };
    constexpr std::uint64_t kNone = ~std::uint64_t{0};
    const Case cases[] = {
        {"nothing changed", kNone, true},
        {"the first byte kept", 2048, false},
        {"the last byte kept", 7 * 2048 - 1, false},
        {"a byte dropped between kept entries", 4 * 2048, true},
        {"a byte dropped after them", 9 * 2048, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        make_source(dir / "src.img");
        write_file(dir / "one.bin", {0xAB});
        RebuildPlan plan;
        plan.source_path = dir / "src.img";
        plan.entries.push_back(kept("first.dff", 2048, 2, 0));  // sectors 1 and 2
        plan.entries.push_back(staged("one.txd", dir / "one.bin"));
        plan.entries.push_back(kept("last.dff", 6 * 2048, 1, 0));  // sector 6
        ASSERT_TRUE(ImgBuilder::build_to_file(plan, dir / "out.img", {}).is_ok());
        write_file(dir / "one.bin", {0xCD});
        if (c.at != kNone) {
            Bytes source = read_file(dir / "src.img");
            source.at(c.at) ^= 0x01;
            write_file(dir / "src.img", source);
        }
        const fs::Result<SourceHolds> holds = ImgBuilder::source_still_holds(plan, dir / "out.img");
        ASSERT_TRUE(holds.is_ok()) << holds.error->message << " | " << holds.error->detail;
        EXPECT_EQ(*holds.value, c.holds ? SourceHolds::Yes : SourceHolds::No);
    }
    ScratchDir dir;
    make_source(dir / "src.img");
    RebuildPlan plan;
    plan.source_path = dir / "src.img";
    plan.entries.push_back(kept("last.dff", 8 * 2048, 2, 0));  // sectors 8 and 9
    ASSERT_TRUE(ImgBuilder::build_to_file(plan, dir / "out.img", {}).is_ok());
    stdfs::resize_file(dir / "src.img", 9 * 2048);
    const fs::Result<SourceHolds> cut = ImgBuilder::source_still_holds(plan, dir / "out.img");
    ASSERT_TRUE(cut.is_ok());
    EXPECT_EQ(*cut.value, SourceHolds::No) << "a source cut short holds less";
    EXPECT_FALSE(ImgBuilder::source_still_holds(plan, dir / "none.img").is_ok());
}

TEST(ImgBuilder, VerificationCatchesTamperedFiles) {
    ScratchDir dir;
    const Bytes a = pattern_bytes(100, 7);
    const Bytes b = pattern_bytes(2048, 8);
    write_file(dir / "a.bin", a);
    write_file(dir / "b.bin", b);
    write_file(dir / "z.bin", {});
    BuildEntrySpec raw = staged("raw.txd", dir / "b.bin");
    raw.keep_raw_name = true;
    raw.raw_name = raw_name_field(std::string("raw.txd\0x", 9));
    RebuildPlan plan{{}, {staged("a.dff", dir / "a.bin"), raw, staged("z.col", dir / "z.bin")}};
    const stdfs::path good = dir / "good.img";
    ASSERT_TRUE(ImgBuilder::build_to_file(plan, good, {}).is_ok());

    auto layout = [](std::uint32_t offset, std::uint16_t sectors, const std::array<char, 24>& name, Bytes content) {
        PlannedEntryLayout l;
        l.offset_sectors = offset;
        l.streaming_size = sectors;
        l.sector_count = sectors;
        l.payload_bytes = content.size();
        l.raw_name = name;
        content.resize(std::size_t{sectors} * 2048, 0);
        l.sha256 = fs::Sha256::hash_bytes_hex(content);
        return l;
    };
    const std::vector<PlannedEntryLayout> layouts = {layout(1, 1, raw_name_field("a.dff"), a),
                                                     layout(2, 1, raw.raw_name, b),
                                                     layout(3, 0, raw_name_field("z.col"), {})};
    const auto ok = ImgBuilder::verify_built_archive(good, layouts);
    ASSERT_TRUE(ok.is_ok()) << ok.error->message << " | " << ok.error->detail;

    auto flip = [](std::uint64_t at) {
        return [at](const stdfs::path& p) {
            std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
            f.seekg(static_cast<std::streamoff>(at));
            const char c = static_cast<char>(f.get() ^ 0x01);
            f.seekp(static_cast<std::streamoff>(at));
            f.put(c);
        };
    };
    auto cut = [](std::uint64_t size) { return [size](const stdfs::path& p) { stdfs::resize_file(p, size); }; };
    struct Case {
        const char* what;
        std::function<void(const stdfs::path&)> tamper;
        std::string message;  // empty: still verifies
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"padding byte after a payload", flip(2048 + 100), "Post-build verification failed: SHA-256 payload mismatch.",
         "a.dff"},
        {"last payload byte", flip(3 * 2048 - 1), "Post-build verification failed: SHA-256 payload mismatch.",
         "raw.txd"},
        {"byte after the NUL of a name field", flip(8 + 32 + 8 + 8), 
         "Post-build verification failed: directory metadata mismatch.", "raw.txd"},
        {"size field", flip(8 + 4), "Post-build verification failed: directory metadata mismatch.", "a.dff"},
        {"last sector cut off", cut(2 * 2048), "Post-build verification detected structural errors.",
         "Entry payload extends beyond archive end of file."},
        {"directory cut", cut(8 + 32 + 10), "Post-build verification failed: entry count mismatch.", ""},
        {"file removed", [](const stdfs::path& p) { stdfs::remove(p); },
         "Post-build verification failed while re-reading output archive.", "Archive file does not exist. (<copy>)"},
        {"grown past 2 GiB with zeros", cut(2147483648ull + 2048), "", ""},
    };
    for (const Case& c : cases) {
        const stdfs::path copy = dir / "copy.img";
        // Removed first: the Windows build's copy_file takes any two files on one
        // drive for the same one and refuses to overwrite.
        stdfs::remove(copy);
        stdfs::copy_file(good, copy);
        c.tamper(copy);
        const auto r = ImgBuilder::verify_built_archive(copy, layouts);
        if (c.message.empty()) {
            EXPECT_TRUE(r.is_ok()) << c.what << ": " << r.error->message << " | " << r.error->detail;
            continue;
        }
        ASSERT_FALSE(r.is_ok()) << c.what;
        EXPECT_EQ(r.error->message, c.message) << c.what;
        std::string detail = c.detail;
        if (const std::size_t at = detail.find("<copy>"); at != std::string::npos)
            detail.replace(at, 6, fs::path_to_utf8(copy));
        EXPECT_EQ(r.error->detail, detail) << c.what;
    }
}

std::set<std::string> names_in(const stdfs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Runs `f` with writes limited to `limit` bytes per file; the signal that the
// limit would raise is ignored for the while, as the program does at start.
template <typename F>
auto with_file_size_limit(std::uint64_t limit, F f) {
    test::FileSizeLimit limited(limit);
    return f();
}

// Each write step that fails names the system's reason; the file that stood at
// the output keeps its bytes and nothing else is left beside it.
TEST(ImgBuilder, WriteFailuresCarryTheSystemErrorAndLeaveTheOutputAlone) {
    if (!test::FileSizeLimit::kAvailable) GTEST_SKIP() << test::FileSizeLimit::kSkipReason;
    ScratchDir dir;
    write_file(dir / "s.bin", pattern_bytes(3000, 4));  // sectors 1-2 of the output; the data ends at 5048
    const RebuildPlan plan{{}, {staged("a.dff", dir / "s.bin")}};
    const std::string efbig = "System error 27: File too large";
    struct Case {
        std::uint64_t limit;
        std::string message;
        std::string detail;
    };
    const Case cases[] = {
        {4, "Failed to write IMG header.", efbig},
        {20, "Failed to write IMG directory entry.", efbig},
        {100, "Failed to write directory sector padding.", efbig},
        {4000, "Write error while writing payload during rebuild.", "a.dff: " + efbig},
        {5048, "Write error while padding entry to 2048-byte sector boundary.", "a.dff: " + efbig},
    };
    for (const Case& c : cases) {
        write_file(dir / "out.img", {1, 2, 3});
        const auto r = with_file_size_limit(c.limit, [&] { return ImgBuilder::build_to_file(plan, dir / "out.img", {}); });
        ASSERT_FALSE(r.is_ok()) << c.limit;
        EXPECT_EQ(r.error->message, c.message) << c.limit;
        EXPECT_EQ(r.error->detail, c.detail) << c.limit;
        EXPECT_EQ(read_file(dir / "out.img"), (Bytes{1, 2, 3})) << c.limit;
        EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"out.img", "s.bin"})) << c.limit;
    }
}

// A thread keeps planting a link to another file at the output name while
// builds run: the linked file is never written, whatever the build reports.
TEST(ImgBuilder, LinkPlantedAtTheOutputIsNeverFollowed) {
#ifdef _WIN32
    GTEST_SKIP() << "the Windows build's std::filesystem cannot make links";
#endif
    ScratchDir dir;
    write_file(dir / "s.bin", pattern_bytes(100, 4));
    const Bytes victim = pattern_bytes(5000, 9);
    write_file(dir / "victim.bin", victim);
    const RebuildPlan plan{{}, {staged("a.dff", dir / "s.bin")}};
    const stdfs::path out = dir / "out.img";

    std::atomic<bool> stop{false};
    std::thread planter([&] {
        while (!stop.load()) {
            std::error_code ec;
            stdfs::remove(out, ec);
            stdfs::create_symlink(dir / "victim.bin", out, ec);
        }
    });
    for (int i = 0; i < 100; ++i) {
        const auto r = ImgBuilder::build_to_file(plan, out, {});
        if (!r.is_ok()) {
            EXPECT_EQ(r.error->message, "Rebuild output path exists and is not a regular file.");
        }
    }
    stop = true;
    planter.join();
    EXPECT_EQ(read_file(dir / "victim.bin"), victim);
    std::set<std::string> names = names_in(dir.path);
    names.erase("out.img");
    EXPECT_EQ(names, (std::set<std::string>{"s.bin", "victim.bin"}));  // no temporary file left
}

// Verification progress follows the write progress, one call per entry, and
// changes nothing in what is written.
TEST(ImgBuilder, VerificationReportsProgressPerEntry) {
    ScratchDir dir;
    write_file(dir / "a.bin", pattern_bytes(3000, 1));
    write_file(dir / "z.bin", {});
    const RebuildPlan plan{{}, {staged("a.dff", dir / "a.bin"), staged("z.col", dir / "z.bin"),
                                staged("b.txd", dir / "a.bin")}};
    ASSERT_TRUE(ImgBuilder::build_to_file(plan, dir / "plain.img", {}).is_ok());

    std::vector<std::string> events;
    BuildOptions options;
    options.progress = [&](std::size_t cur, std::size_t total, std::string_view name) {
        events.push_back("write " + std::to_string(cur) + "/" + std::to_string(total) + " " + std::string(name));
    };
    options.verify_progress = [&](std::size_t cur, std::size_t total, std::string_view name) {
        events.push_back("verify " + std::to_string(cur) + "/" + std::to_string(total) + " " + std::string(name));
    };
    ASSERT_TRUE(ImgBuilder::build_to_file(plan, dir / "watched.img", options).is_ok());
    EXPECT_EQ(events, (std::vector<std::string>{"write 1/3 a.dff", "write 2/3 z.col", "write 3/3 b.txd",
                                                "verify 1/3 a.dff", "verify 2/3 z.col", "verify 3/3 b.txd"}));
    EXPECT_EQ(read_file(dir / "watched.img"), read_file(dir / "plain.img"));
}

}  // namespace
}  // namespace zedireve::core
