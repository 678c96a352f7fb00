// Paths through the links of /proc, which lead where their text may not:
// the root and the folder of a process, read as text, name this process's
// files. Through this process's own they are the file itself; through the
// root of a process in another mount namespace, the file that process sees.

#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "app/ArchiveDocument.h"
#include "app/DocumentTestFiles.h"
#include "fs/SameFile.h"
#include "support/BackgroundTasks.h"

namespace zedireve::app {
namespace {

using namespace doctest;

// A commit of `path` that deletes the archive's first entry.
fs::Result<CommitResult> delete_first_entry(const stdfs::path& path) {
    ArchiveDocument doc = open_doc(path);
    EXPECT_TRUE(doc.stage_delete({doc.entries.front().id}).is_ok());
    return doc.commit_rebuild(nullptr, false, {});
}

TEST(ProcPaths, ThisProcesssRootAndFolderLeadToTheFile) {
    test::ScratchDir dir;
    const stdfs::path archive = write_archive(dir / "a.img", {"a.dff", "b.txd", "c.col"});
    const stdfs::path real = stdfs::canonical(archive);
    const struct {
        stdfs::path path;
        const char* what;
    } spellings[] = {
        {stdfs::path("/proc/self/root") / real.relative_path(), "this process's root"},
        {stdfs::path("/proc/self/cwd") / real.lexically_relative(stdfs::current_path()), "this process's folder"},
    };
    std::vector<std::string> kept = {"a.dff", "b.txd", "c.col"};
    for (const auto& s : spellings) {
        SCOPED_TRACE(s.what);
        ASSERT_TRUE(stdfs::exists(s.path)) << s.path;
        EXPECT_EQ(fs::final_path(s.path), real);
        EXPECT_EQ(fs::same_entry(s.path, archive), fs::Sameness::Same);
        EXPECT_EQ(archive_lock_path(s.path), archive_lock_path(archive));
        const fs::Result<CommitResult> committed = delete_first_entry(s.path);
        ASSERT_TRUE(committed.is_ok()) << committed.error->message << " " << committed.error->detail;
        kept.erase(kept.begin());
        EXPECT_EQ(names_of(open_doc(archive)), kept);
    }
}

// A process in a mount namespace of its own, with a tmpfs over a folder;
// it ends when its input closes.
class NamespaceWithATmpfs {
public:
    explicit NamespaceWithATmpfs(const stdfs::path& folder) {
        int input[2] = {-1, -1};
        if (::geteuid() != 0) {
            why_ = "a mount namespace needs root";
            return;
        }
        if (::pipe(input) != 0) {
            why_ = "no pipe";
            return;
        }
        const std::string script = "mount -t tmpfs none \"$1\" && : > \"$1/ready\" && exec cat >/dev/null";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(input[0], 0);
            ::close(input[0]);
            ::close(input[1]);
            ::execlp("unshare", "unshare", "-m", "--propagation", "private", "sh", "-c", script.c_str(), "sh",
                     folder.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(input[0]);
        input_ = input[1];
        if (pid_ < 0) {
            why_ = "fork failed";
            return;
        }
        root_ = stdfs::path("/proc") / std::to_string(pid_) / "root";
        const stdfs::path ready = root_ / folder.relative_path() / "ready";
        std::error_code ec;
        if (!test::wait_until([&] { return stdfs::exists(ready, ec) || ended(); }) || !stdfs::exists(ready, ec))
            why_ = "unshare -m with a tmpfs failed";
    }
    ~NamespaceWithATmpfs() {
        if (input_ >= 0) ::close(input_);
        if (pid_ > 0) {
            if (!ended()) ::waitpid(pid_, nullptr, 0);
        }
    }
    NamespaceWithATmpfs(const NamespaceWithATmpfs&) = delete;
    NamespaceWithATmpfs& operator=(const NamespaceWithATmpfs&) = delete;

    // Why it could not be made; empty when it was.
    const std::string& why() const { return why_; }
    // The process's root, as /proc shows it.
    const stdfs::path& root() const { return root_; }

private:
    bool ended() {
        if (reaped_) return true;
        int status = 0;
        reaped_ = ::waitpid(pid_, &status, WNOHANG) == pid_;
        return reaped_;
    }

    pid_t pid_ = -1;
    int input_ = -1;
    bool reaped_ = false;
    stdfs::path root_;
    std::string why_;
};

TEST(ProcPaths, AnotherNamespacesRootLeadsToTheFileItSees) {
    test::ScratchDir dir;
    stdfs::create_directory(dir / "pr");
    const stdfs::path here = write_archive(dir / "pr" / "a.img", {"here.dff", "here.txd"});
    const test::Bytes here_bytes = read_bytes(here);
    const NamespaceWithATmpfs other(stdfs::canonical(dir / "pr"));
    if (!other.why().empty()) GTEST_SKIP() << other.why();
    const stdfs::path there = other.root() / stdfs::canonical(here).relative_path();
    write_archive(there, {"a.dff", "b.txd", "c.col"});
    ASSERT_NE(read_bytes(there), here_bytes);

    EXPECT_EQ(fs::final_path(there).parent_path(), there.parent_path());
    EXPECT_EQ(fs::same_file(there, here), fs::Sameness::Different);
    const fs::Result<CommitResult> committed = delete_first_entry(there);
    if (committed.is_ok()) {
        EXPECT_EQ(names_of(open_doc(there)), (std::vector<std::string>{"b.txd", "c.col"}));
    } else {
        EXPECT_EQ(names_of(open_doc(there)), (std::vector<std::string>{"a.dff", "b.txd", "c.col"}));
    }
    EXPECT_EQ(read_bytes(here), here_bytes);
}

}  // namespace
}  // namespace zedireve::app
