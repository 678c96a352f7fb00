// The entry-point loader through a replaced lookup, and what refuses to work
// before it has succeeded. No OpenGL context is needed. Checks that make the
// process-wide table ready run in a forked child, so every test starts unloaded.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "render/DffRenderer.h"
#include "render/GlLoader.h"
#include "render/ViewportFbo.h"

namespace zedireve::render {
namespace {

const std::vector<std::string> kTableOrder = {
    "glGenFramebuffers", "glDeleteFramebuffers", "glBindFramebuffer", "glFramebufferTexture2D",
    "glCheckFramebufferStatus", "glGenRenderbuffers", "glDeleteRenderbuffers", "glBindRenderbuffer",
    "glRenderbufferStorage", "glFramebufferRenderbuffer", "glGenVertexArrays", "glDeleteVertexArrays",
    "glBindVertexArray", "glGenBuffers", "glDeleteBuffers", "glBindBuffer", "glBufferData",
    "glEnableVertexAttribArray", "glVertexAttribPointer", "glCreateShader", "glDeleteShader", "glShaderSource",
    "glCompileShader", "glGetShaderiv", "glGetShaderInfoLog", "glCreateProgram", "glDeleteProgram",
    "glAttachShader", "glLinkProgram", "glGetProgramiv", "glGetProgramInfoLog", "glUseProgram",
    "glGetUniformLocation", "glUniform1i", "glUniform1f", "glUniform3f", "glUniform4f", "glUniformMatrix4fv",
    "glActiveTexture", "glGenerateMipmap",
};

void never_called() {}

// Records every name asked and answers with a dummy address, except for `withheld`.
struct FakeDriver {
    std::vector<std::string> asked;
    std::string withheld;

    gl::ProcLookup lookup() {
        return [this](const char* name) -> gl::Proc {
            asked.emplace_back(name);
            return withheld == name ? nullptr : &never_called;
        };
    }
};

// Runs `checks` in a forked child; the child prints what failed.
#define EXPECT_IN_CHILD(checks) \
    EXPECT_EXIT({ std::string failed; checks; std::fputs(failed.empty() ? "all good\n" : failed.c_str(), stderr); \
                  std::_Exit(failed.empty() ? 0 : 1); }, ::testing::ExitedWithCode(0), "all good")
#define CHECK_THAT(cond) \
    if (!(cond)) failed += std::string("failed: ") + #cond + "\n"

TEST(GlLoader, MissingEntryPointIsRetriedAndSuccessIsKept) {
    EXPECT_IN_CHILD({
        CHECK_THAT(!gl::is_gl_ready());
        FakeDriver driver;
        driver.withheld = "glBindVertexArray";
        CHECK_THAT(!gl::init_gl_functions(driver.lookup()));
        CHECK_THAT(driver.asked == kTableOrder);  // all 40 asked, in order, despite the miss
        CHECK_THAT(!gl::is_gl_ready());
        CHECK_THAT(gl::BindVertexArray == nullptr);
        CHECK_THAT(gl::GenFramebuffers != nullptr && gl::GenVertexArrays != nullptr &&
                   gl::DeleteBuffers != nullptr && gl::GenerateMipmap != nullptr);
        ViewportFbo fbo;
        CHECK_THAT(!fbo.ensure_size(64, 64));  // 39 of 40 is not ready

        driver.asked.clear();
        driver.withheld.clear();
        CHECK_THAT(gl::init_gl_functions(driver.lookup()));  // the failure was not cached
        CHECK_THAT(driver.asked == kTableOrder);
        CHECK_THAT(gl::is_gl_ready());

        driver.asked.clear();
        driver.withheld = "glGenFramebuffers";
        CHECK_THAT(gl::init_gl_functions(driver.lookup()));  // the success was
        CHECK_THAT(driver.asked.empty());
        CHECK_THAT(gl::GenFramebuffers != nullptr);
    });
}

TEST(GlLoader, NothingIsCreatedBeforeLoading) {
    ASSERT_FALSE(gl::is_gl_ready());
    ViewportFbo fbo;
    EXPECT_FALSE(fbo.ensure_size(64, 64));
    EXPECT_EQ(fbo.framebuffer, 0u);
    EXPECT_EQ(fbo.color_texture, 0u);
    EXPECT_EQ(fbo.width, 0);

    // No context and no windowing library: the real lookup finds nothing.
    DffRenderer renderer;
    EXPECT_FALSE(renderer.initialize());
    EXPECT_EQ(renderer.last_error, "Failed to load required OpenGL 3.3 Core functions.");
    EXPECT_FALSE(renderer.initialized);
    EXPECT_FALSE(gl::is_gl_ready());

    // render and upload_session try again, fail the same way and draw nothing.
    app::LoadedDffSession session;
    session.model.bounds.valid = true;
    renderer.upload_session(session);
    EXPECT_FALSE(renderer.bounds.valid);
    renderer.render(64, 64, OrbitCamera{}, DffViewSettings{});
    EXPECT_EQ(renderer.fbo.framebuffer, 0u);
    renderer.shutdown();  // deletes nothing, calls nothing
}

}  // namespace
}  // namespace zedireve::render
