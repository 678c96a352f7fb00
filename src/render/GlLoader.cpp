#include "render/GlLoader.h"

#include <GLFW/glfw3.h>

namespace zedireve::render::gl {

#define ZEDIREVE_GL_DEFINE(type, name) type name = nullptr;
ZEDIREVE_GL_ENTRY_POINTS(ZEDIREVE_GL_DEFINE)
#undef ZEDIREVE_GL_DEFINE

namespace {
bool g_gl_ready = false;  // every pointer was found; never cleared once set
}  // namespace

bool init_gl_functions(const ProcLookup& lookup) {
    if (g_gl_ready) return true;
    bool all_found = true;
    // Every name is asked even after a miss, so the found ones stay callable.
#define ZEDIREVE_GL_LOAD(type, name)                                   \
    name = reinterpret_cast<type>(lookup ? lookup("gl" #name) : nullptr); \
    all_found = all_found && name != nullptr;
    ZEDIREVE_GL_ENTRY_POINTS(ZEDIREVE_GL_LOAD)
#undef ZEDIREVE_GL_LOAD
    g_gl_ready = all_found;
    return g_gl_ready;
}

bool init_gl_functions() {
    return init_gl_functions([](const char* name) -> Proc { return glfwGetProcAddress(name); });
}

bool is_gl_ready() { return g_gl_ready; }

}  // namespace zedireve::render::gl
