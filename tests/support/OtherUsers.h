#pragma once
// Other users, as the kernel sees them, for tests of who may reach a file:
// this test program, started again with their ids, asks. Root reads
// everything, so whether another user can read a file is answered only as
// that user. Linux, as root.

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/ChildProgram.h"

namespace zedireve::test {

// The exit code of a child that could not take the ids it was given.
inline constexpr int kCannotBecomeUser = 125;

// Runs the helper `name` of this test program (support/ChildProgram.h) as
// `user`: its exit code, 128 + the signal when it did not exit,
// kCannotBecomeUser when it could not be started as that user.
inline int run_as_user(const UserIds& user, const std::string& name, const HelperArgs& args = {}) {
    ChildOptions options;
    options.user = user;
    std::string why;
    return run_child_program(name, args, why, std::move(options)).value_or(kCannotBecomeUser);
}

// Whether `user` may reach `file` for `how` (R_OK, W_OK): access(2) as that user.
inline bool user_may(const UserIds& user, const std::filesystem::path& file, int how = R_OK) {
    return run_as_user(user, "may-access", {file.string(), std::to_string(how)}) == 0;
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
    if (run_as_user({65534, 65534, {}}, "nothing") != 0) return "a program cannot be started with another user's ids";
    return {};
}

}  // namespace zedireve::test
