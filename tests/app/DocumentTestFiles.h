#pragma once
// Small archives and staged files for the document tests.

#include <unistd.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#endif
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "app/ArchiveDocument.h"
#include "app/ArchiveWriteLease.h"
#include "fs/FileLock.h"
#include "platform/Platform.h"
#include "support/Latch.h"
#include "support/RawImgWriter.h"
#ifndef _WIN32
#include "support/ChildProgram.h"
#endif

namespace zedireve::app::doctest {

namespace stdfs = std::filesystem;

inline void write_bytes(const stdfs::path& p, const test::Bytes& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline test::Bytes read_bytes(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return test::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A file of exactly `size` bytes, sparse beyond what is written.
inline stdfs::path sized_file(const stdfs::path& p, std::uint64_t size) {
    { std::ofstream out(p, std::ios::binary | std::ios::trunc); }
    std::error_code ec;
    stdfs::resize_file(p, size, ec);
    return p;
}

// One sector per name, entries back to back after a one-sector directory;
// entry i holds pattern_bytes seeded with i.
inline stdfs::path write_archive(const stdfs::path& p, const std::vector<std::string>& names) {
    test::RawImg img;
    const std::uint32_t first = static_cast<std::uint32_t>(
        (8 + 32 * names.size() + test::kRawSector - 1) / test::kRawSector);
    for (std::size_t i = 0; i < names.size(); ++i)
        img.entry(names[i], first + static_cast<std::uint32_t>(i),
                  test::pattern_bytes(test::kRawSector, static_cast<std::uint8_t>(i)));
    test::write_raw_img(p, img);
    return p;
}

// One entry under the older "VER1" signature: a file that opens with no
// entries and a signature finding.
inline stdfs::path write_ver1_archive(const stdfs::path& p) {
    test::RawImg img;
    img.magic = {'V', 'E', 'R', '1'};
    img.entry("a.dff", 1, test::pattern_bytes(test::kRawSector, 1));
    test::write_raw_img(p, img);
    return p;
}

// `count` entries "e0.dat".. of `sectors` sectors each, back to back in a sparse
// file: large enough that a commit of it can be watched while it runs.
inline stdfs::path write_sparse_archive(const stdfs::path& p, std::uint32_t count, std::uint32_t sectors) {
    test::RawImg img;
    for (std::uint32_t i = 0; i < count; ++i)
        img.record("e" + std::to_string(i) + ".dat", sectors + i * sectors, sectors);
    img.file_size = (sectors + std::uint64_t{count} * sectors) * test::kRawSector;
    test::write_raw_img(p, img);
    return p;
}

// Another program renames the first entry in place, the file's size kept.
// `name` is at most 23 bytes.
inline void rename_first_entry_in_place(const stdfs::path& archive, const std::string& name) {
    std::fstream out(archive, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(8 + 8);
    const test::RawName field = test::raw_name_field(name);
    out.write(field.data(), static_cast<std::streamsize>(field.size()));
}

inline ArchiveDocument open_doc(const stdfs::path& p) {
    fs::Result<ArchiveDocument> r = ArchiveDocument::open(p, core::ValidationOptions{});
    if (!r.is_ok()) throw std::runtime_error("open failed: " + r.error->message);
    return std::move(*r.value);
}

inline std::vector<std::string> names_of(const ArchiveDocument& doc) {
    std::vector<std::string> out;
    for (const DocumentEntry& e : doc.entries) out.push_back(e.name);
    return out;
}

inline std::vector<std::uint64_t> ids_of(const ArchiveDocument& doc) {
    std::vector<std::uint64_t> out;
    for (const DocumentEntry& e : doc.entries) out.push_back(e.id);
    return out;
}

inline const DocumentEntry* find_name(const ArchiveDocument& doc, const std::string& name) {
    for (const DocumentEntry& e : doc.entries)
        if (e.name == name) return &e;
    return nullptr;
}

// Every entry of `archive`, the first named like it, extracted with
// overwrite into `folder`, where that name is or may be the archive: the
// others are written, that one refused with `message`, the archive whole.
inline constexpr const char* kMayBeTheArchive =
    "Extraction target may be the archive being read: the disk cannot tell the two names apart, so it was not "
    "written. Export to another folder or under another name.";
inline constexpr const char* kIsTheArchive = "Extraction target is the archive being read.";
inline void expect_extraction_onto_the_archive_refused(const stdfs::path& archive, const stdfs::path& folder,
                                                       const char* message = kMayBeTheArchive) {
    const test::Bytes before = read_bytes(archive);
    const ArchiveDocument doc = open_doc(archive);
    core::ExtractionOptions options;
    options.overwrite = true;
    const fs::Result<core::ExtractionResult> r = doc.export_entries(ids_of(doc), folder, options);
    ASSERT_TRUE(r.is_ok()) << r.error->message << " " << r.error->detail;
    EXPECT_EQ(r.value->extracted, doc.entries.size() - 1);
    ASSERT_EQ(r.value->failures.size(), 1u);
    EXPECT_EQ(r.value->failures[0].message, message);
    EXPECT_EQ(read_bytes(archive), before);
}

#ifndef _WIN32
// The holder of LockOfAnotherProgram: takes the lock at args[0], says 'y'
// or 'n' on descriptor 3, and lets go once descriptor 4 closes.
inline const test::Helper kHoldLock("hold-lock", [](const test::HelperArgs& args) {
    fs::FileLock held = fs::FileLock::acquire(stdfs::path(args.at(0)), std::chrono::milliseconds(0));
    const char got = held.held() ? 'y' : 'n';
    char go = 0;
    if (::write(3, &got, 1) == 1) {
        [[maybe_unused]] const ssize_t n = ::read(4, &go, 1);  // until the test closes its end
    }
    held.release();
    return 0;
});

// Another program, this test program started again, holding the lock at
// `lock_file` from its making until its end.
class LockOfAnotherProgram {
public:
    explicit LockOfAnotherProgram(const stdfs::path& lock_file) {
        int taken[2], done[2];
        if (::pipe2(taken, O_CLOEXEC) != 0) return;
        if (::pipe2(done, O_CLOEXEC) != 0) {
            ::close(taken[0]);
            ::close(taken[1]);
            return;
        }
        test::ChildOptions options;
        options.descriptors = {taken[1], done[0]};
        holder_.emplace("hold-lock", test::HelperArgs{lock_file.string()}, std::move(options));
        ::close(taken[1]);
        ::close(done[0]);
        char got = 0;
        held_ = holder_->started() && ::read(taken[0], &got, 1) == 1 && got == 'y';
        ::close(taken[0]);
        let_go_ = done[1];
    }
    LockOfAnotherProgram(const LockOfAnotherProgram&) = delete;
    LockOfAnotherProgram& operator=(const LockOfAnotherProgram&) = delete;
    ~LockOfAnotherProgram() {
        if (let_go_ >= 0) ::close(let_go_);
        if (holder_) holder_->wait();
    }
    bool held() const { return held_; }

private:
    std::optional<test::ChildProgram> holder_;
    int let_go_ = -1;  // closed: the holder lets go and ends
    bool held_ = false;
};

// Two documents of one archive, read before either wrote, each with an
// edit staged: while another program holds `held_lock`, `first` waits for it
// and gives up; then `first` commits, and `second` is refused instead of
// writing over its edit.
inline void expect_commits_to_meet(ArchiveDocument& first, ArchiveDocument& second, const stdfs::path& held_lock) {
    std::optional<fs::Result<CommitResult>> waited;
    {
        const LockOfAnotherProgram holder(held_lock);
        ASSERT_TRUE(holder.held());
        waited = first.commit_rebuild(nullptr, false, {});
    }
    ASSERT_FALSE(waited->is_ok());
    EXPECT_EQ(waited->error->message, kArchiveLockedMessage);
    EXPECT_NE(waited->error->detail.find("; lock file: " + platform::to_utf8(held_lock) + " (owner: "),
              std::string::npos)
        << waited->error->detail;
    const fs::Result<CommitResult> committed = first.commit_rebuild(nullptr, false, {});
    ASSERT_TRUE(committed.is_ok()) << committed.error->message << " " << committed.error->detail;
    const fs::Result<CommitResult> refused = second.commit_rebuild(nullptr, false, {});
    ASSERT_FALSE(refused.is_ok());
    EXPECT_EQ(refused.error->message, kArchiveChangedMessage);
}

// Two documents of one archive, read before either wrote, each with an edit
// staged, committed at once on two threads: one lands and the other is
// refused, whichever goes first. Gives the one that landed (0 or 1).
inline std::optional<int> one_of_two_commits_lands(ArchiveDocument& first, ArchiveDocument& second) {
    std::optional<fs::Result<CommitResult>> results[2];
    test::Latch start(2);
    ArchiveDocument* docs[2] = {&first, &second};
    std::thread threads[2];
    for (int i = 0; i < 2; ++i)
        threads[i] = std::thread([&, i] {
            start.arrive_and_wait();
            results[i] = docs[i]->commit_rebuild(nullptr, false, {});
        });
    for (std::thread& t : threads) t.join();
    const bool landed[2] = {results[0]->is_ok(), results[1]->is_ok()};
    EXPECT_NE(landed[0], landed[1]) << "both or neither committed";
    // Refused by this program's lease at once, or by the check once the other has written.
    for (int i = 0; i < 2; ++i) {
        if (!landed[i]) {
            EXPECT_TRUE(results[i]->error->message == kArchiveChangedMessage ||
                        results[i]->error->message == ArchiveWriteLease::kBusyMessage)
                << results[i]->error->message << " " << results[i]->error->detail;
        }
    }
    if (landed[0] == landed[1]) return std::nullopt;
    return landed[0] ? 0 : 1;
}
#endif

}  // namespace zedireve::app::doctest
