// The main of every test suite: its cases, or, called with the helper flag,
// one helper (support/ChildProgram.h) that a case started as another program.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "support/ChildProgram.h"

namespace zedireve::test {
namespace {

// Starts and ends: whether a program can be started so at all.
const Helper kNothing("nothing", [](const HelperArgs&) { return 0; });

#ifndef _WIN32
// access(2) of args[0] for the mode args[1]: 0 when allowed, 1 when not.
const Helper kMayAccess("may-access", [](const HelperArgs& args) {
    return ::access(args.at(0).c_str(), std::stoi(args.at(1))) == 0 ? 0 : 1;
});
#endif

}  // namespace
}  // namespace zedireve::test

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], zedireve::test::kHelperFlag) == 0) {
        const int code = zedireve::test::run_helper(argv[2], zedireve::test::HelperArgs(argv + 3, argv + argc));
        std::fflush(nullptr);
#ifndef _WIN32
        ::_exit(code);  // as a forked child ends: no leak report of what a helper leaves held on purpose
#else
        return code;
#endif
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
