#pragma once
// Other users, as the kernel sees them, for tests of who may reach a file:
// a forked child takes their ids and asks. Root reads everything, so whether
// another user can read a file is answered only as that user. Linux, as root.

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zedireve::test {

// A user by ids alone: no account is needed.
struct UserIds {
    uid_t uid = 0;
    gid_t gid = 0;              // primary group
    std::vector<gid_t> groups;  // supplementary groups
};

// The exit code of a child that could not take the ids it was given.
inline constexpr int kCannotBecomeUser = 125;

// Runs `body` in a forked child as `user`: its exit code, 128 + the signal
// when it did not exit, kCannotBecomeUser when the ids could not be taken.
inline int run_as_user(const UserIds& user, const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child < 0) return kCannotBecomeUser;
    if (child == 0) {
        if (::setgroups(user.groups.size(), user.groups.data()) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
            ::setresuid(user.uid, user.uid, user.uid) != 0)
            ::_exit(kCannotBecomeUser);
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return kCannotBecomeUser;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Whether `user` may reach `file` for `how` (R_OK, W_OK): access(2) as that user.
inline bool user_may(const UserIds& user, const std::filesystem::path& file, int how = R_OK) {
    return run_as_user(user, [&] { return ::access(file.c_str(), how) == 0 ? 0 : 1; }) == 0;
}

// The id of the group `name` in the group database.
inline std::optional<gid_t> group_named(const char* name) {
    const struct group* found = ::getgrnam(name);
    if (found == nullptr) return std::nullopt;
    return found->gr_gid;
}

// Why other users cannot be staged here; empty when they can.
inline std::string cannot_act_as_users() {
    if (::geteuid() != 0) return "needs root, to act as other users";
    if (run_as_user({65534, 65534, {}}, [] { return 0; }) != 0) return "a child cannot take another user's ids";
    return {};
}

}  // namespace zedireve::test
