#pragma once
// OpenGL 3.3 entry points beyond OpenGL 1.1, loaded once by name into the
// pointers below. OpenGL 1.1 calls go straight to the system's libGL.

#include <GL/gl.h>
#include <GL/glext.h>

#include <cstdint>
#include <functional>

namespace zedireve::render::gl {

// The table in lookup order: pointer type, pointer name (the GL name without "gl").
#define ZEDIREVE_GL_ENTRY_POINTS(X)                                   \
    X(PFNGLGENFRAMEBUFFERSPROC, GenFramebuffers)                      \
    X(PFNGLDELETEFRAMEBUFFERSPROC, DeleteFramebuffers)                \
    X(PFNGLBINDFRAMEBUFFERPROC, BindFramebuffer)                      \
    X(PFNGLFRAMEBUFFERTEXTURE2DPROC, FramebufferTexture2D)            \
    X(PFNGLCHECKFRAMEBUFFERSTATUSPROC, CheckFramebufferStatus)        \
    X(PFNGLGENRENDERBUFFERSPROC, GenRenderbuffers)                    \
    X(PFNGLDELETERENDERBUFFERSPROC, DeleteRenderbuffers)              \
    X(PFNGLBINDRENDERBUFFERPROC, BindRenderbuffer)                    \
    X(PFNGLRENDERBUFFERSTORAGEPROC, RenderbufferStorage)              \
    X(PFNGLFRAMEBUFFERRENDERBUFFERPROC, FramebufferRenderbuffer)      \
    X(PFNGLGENVERTEXARRAYSPROC, GenVertexArrays)                      \
    X(PFNGLDELETEVERTEXARRAYSPROC, DeleteVertexArrays)                \
    X(PFNGLBINDVERTEXARRAYPROC, BindVertexArray)                      \
    X(PFNGLGENBUFFERSPROC, GenBuffers)                                \
    X(PFNGLDELETEBUFFERSPROC, DeleteBuffers)                          \
    X(PFNGLBINDBUFFERPROC, BindBuffer)                                \
    X(PFNGLBUFFERDATAPROC, BufferData)                                \
    X(PFNGLENABLEVERTEXATTRIBARRAYPROC, EnableVertexAttribArray)      \
    X(PFNGLVERTEXATTRIBPOINTERPROC, VertexAttribPointer)              \
    X(PFNGLCREATESHADERPROC, CreateShader)                            \
    X(PFNGLDELETESHADERPROC, DeleteShader)                            \
    X(PFNGLSHADERSOURCEPROC, ShaderSource)                            \
    X(PFNGLCOMPILESHADERPROC, CompileShader)                          \
    X(PFNGLGETSHADERIVPROC, GetShaderiv)                              \
    X(PFNGLGETSHADERINFOLOGPROC, GetShaderInfoLog)                    \
    X(PFNGLCREATEPROGRAMPROC, CreateProgram)                          \
    X(PFNGLDELETEPROGRAMPROC, DeleteProgram)                          \
    X(PFNGLATTACHSHADERPROC, AttachShader)                            \
    X(PFNGLLINKPROGRAMPROC, LinkProgram)                              \
    X(PFNGLGETPROGRAMIVPROC, GetProgramiv)                            \
    X(PFNGLGETPROGRAMINFOLOGPROC, GetProgramInfoLog)                  \
    X(PFNGLUSEPROGRAMPROC, UseProgram)                                \
    X(PFNGLGETUNIFORMLOCATIONPROC, GetUniformLocation)                \
    X(PFNGLUNIFORM1IPROC, Uniform1i)                                  \
    X(PFNGLUNIFORM1FPROC, Uniform1f)                                  \
    X(PFNGLUNIFORM3FPROC, Uniform3f)                                  \
    X(PFNGLUNIFORM4FPROC, Uniform4f)                                  \
    X(PFNGLUNIFORMMATRIX4FVPROC, UniformMatrix4fv)                    \
    X(PFNGLACTIVETEXTUREPROC, ActiveTexture)                          \
    X(PFNGLGENERATEMIPMAPPROC, GenerateMipmap)

#define ZEDIREVE_GL_DECLARE(type, name) extern type name;
ZEDIREVE_GL_ENTRY_POINTS(ZEDIREVE_GL_DECLARE)
#undef ZEDIREVE_GL_DECLARE

using Proc = void (*)();
// Finds one entry point by its full name ("glGenFramebuffers"); null when absent.
using ProcLookup = std::function<Proc(const char* name)>;

// Loads the table through the windowing library unless it is loaded already;
// true when every entry point is available. Needs a current context.
bool init_gl_functions();
// The same pass through another lookup. A success is kept for the life of the
// process; after a failure the next call asks for every name again.
bool init_gl_functions(const ProcLookup& lookup);
// Whether a pass has found every entry point; loads nothing.
bool is_gl_ready();

// Deletes one object through a glDelete* entry point when both the pointer and
// the name are non-null, then zeroes the name; safe after a failed load.
template <typename DeleteFn>
void delete_name(DeleteFn del, std::uint32_t& name) {
    if (name != 0 && del != nullptr) {
        const GLuint n = name;
        del(1, &n);
    }
    name = 0;
}

}  // namespace zedireve::render::gl
