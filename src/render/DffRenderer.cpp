/*
 * Sets up the GPU side of the renderer: it compiles and links the mesh and line programs from a
 * ShaderSources, looks up the uniform locations that render uses, and uploads the static grid and
 * axes line buffers. initialize needs a current context and must succeed before render can draw;
 * calling it again is a no-op. On failure it leaves last_error set and deletes any program it
 * already made. shutdown frees the model buffers, the framebuffer, the line buffers and both
 * programs, then clears initialized so initialize can run again. grid_vertices and axes_vertices
 * are pure and supply the data that upload_lines sends.
 */
#include "render/DffRenderer.h"

#include <cstddef>

#include "render/GlLoader.h"

namespace zedireve::render {
namespace {

// Attribute locations 0..3 follow the field order of MeshVertex; the normal goes through the upper
// 3x3 of uModel only, so placement translation does not affect it.
constexpr const char* kMeshVertex = R"(#version 330 core
layout(location = 0) in vec3 aPos;
layout(location = 1) in vec3 aNormal;
layout(location = 2) in vec2 aUv;
layout(location = 3) in vec4 aColor;
uniform mat4 uMvp;
uniform mat4 uModel;
out vec3 vNormal;
out vec2 vUv;
out vec4 vColor;
void main() {
    gl_Position = uMvp * vec4(aPos, 1.0);
    vNormal = normalize(mat3(uModel) * aNormal);
    vUv = aUv;
    vColor = aColor;
}
)";

// Shade mode 0 is lit and samples the texture only when uUseTexture is set; texels with alpha
// below 0.04 are discarded. Mode 2 is a flat blue used for wireframe. Back faces flip the normal
// so both sides are lit. With ambient 0.32 and ndl 0.5, light = 0.32 + 0.68 * 0.5 = 0.66.
constexpr const char* kMeshFragment = R"(#version 330 core
in vec3 vNormal;
in vec2 vUv;
in vec4 vColor;
uniform vec3 uLightDir;
uniform float uAmbient;
uniform vec4 uMatColor;
uniform int uUseTexture;
uniform int uShadeMode;
uniform sampler2D uTex;
out vec4 FragColor;
void main() {
    vec4 base = uMatColor * vColor;
    if (uUseTexture != 0 && uShadeMode == 0) {
        vec4 texel = texture(uTex, vUv);
        if (texel.a < 0.04) discard;
        base *= texel;
    }
    if (uShadeMode == 2) {
        FragColor = vec4(0.32, 0.58, 1.0, 1.0);
        return;
    }
    vec3 n = normalize(vNormal);
    if (!gl_FrontFacing) n = -n;
    float ndl = max(dot(n, normalize(uLightDir)), 0.0);
    float light = clamp(uAmbient + (1.0 - uAmbient) * ndl, 0.0, 1.2);
    FragColor = vec4(base.rgb * light, base.a);
}
)";

// Locations 0 and 1 follow the position and colour fields of LineVertex.
constexpr const char* kLineVertex = R"(#version 330 core
layout(location = 0) in vec3 aPos;
layout(location = 1) in vec3 aColor;
uniform mat4 uMvp;
out vec3 vColor;
void main() {
    gl_Position = uMvp * vec4(aPos, 1.0);
    vColor = aColor;
}
)";

constexpr const char* kLineFragment = R"(#version 330 core
in vec3 vColor;
out vec4 FragColor;
void main() {
    FragColor = vec4(vColor, 1.0);
}
)";

// The info log of a shader or program, without its terminating NUL.
template <typename GetIv, typename GetLog>
std::string info_log(GLuint object, GetIv get_iv, GetLog get_log) {
    // The reported length counts the terminating NUL; at least one character is allocated so the
    // buffer can always be written.
    GLint length = 0;
    get_iv(object, GL_INFO_LOG_LENGTH, &length);
    std::string log(static_cast<std::size_t>(length > 1 ? length : 1), '\0');
    GLsizei written = 0;
    get_log(object, static_cast<GLsizei>(log.size()), &written, log.data());
    // written excludes the NUL, so a length of 10 with 9 written trims the string to 9 characters.
    if (written >= 0 && static_cast<std::size_t>(written) < log.size()) log.resize(static_cast<std::size_t>(written));
    return log;
}

// Returns 0 on failure, with the compiler log in error and the shader already deleted.
std::uint32_t compile_shader(std::uint32_t stage, const char* source, std::string& error) {
    const GLuint shader = gl::CreateShader(stage);
    gl::ShaderSource(shader, 1, &source, nullptr);
    gl::CompileShader(shader);
    GLint ok = GL_FALSE;
    gl::GetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok == GL_TRUE) return shader;
    error = info_log(shader, gl::GetShaderiv, gl::GetShaderInfoLog);
    gl::DeleteShader(shader);
    return 0;
}

std::uint32_t link_program(const char* vertex_source, const char* fragment_source, std::string& error) {
    const std::uint32_t vs = compile_shader(GL_VERTEX_SHADER, vertex_source, error);
    if (vs == 0) return 0;
    const std::uint32_t fs = compile_shader(GL_FRAGMENT_SHADER, fragment_source, error);
    // The vertex shader is freed here too, so a failure leaves no shader objects behind.
    if (fs == 0) {
        gl::DeleteShader(vs);
        return 0;
    }
    const GLuint program = gl::CreateProgram();
    gl::AttachShader(program, vs);
    gl::AttachShader(program, fs);
    gl::LinkProgram(program);
    // Shaders that are still attached are only flagged for deletion; GL frees them together with
    // the program.
    gl::DeleteShader(vs);
    gl::DeleteShader(fs);
    GLint ok = GL_FALSE;
    gl::GetProgramiv(program, GL_LINK_STATUS, &ok);
    if (ok == GL_TRUE) return program;
    error = info_log(program, gl::GetProgramiv, gl::GetProgramInfoLog);
    gl::DeleteProgram(program);
    return 0;
}

LineVertex line_vertex(float x, float y, float z, const std::array<float, 3>& c) {
    return LineVertex{{x, y, z}, {c[0], c[1], c[2]}};
}

// A vertex array over one static buffer of line vertices.
void upload_lines(const std::vector<LineVertex>& vertices, std::uint32_t& vao, std::uint32_t& vbo) {
    // The vertex array stays bound on return; the caller unbinds it. Attribute 0 is the position
    // and attribute 1 the colour, with a stride of 24 bytes.
    GLuint a = 0, b = 0;
    gl::GenVertexArrays(1, &a);
    gl::GenBuffers(1, &b);
    gl::BindVertexArray(a);
    gl::BindBuffer(GL_ARRAY_BUFFER, b);
    gl::BufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(vertices.size() * sizeof(LineVertex)), vertices.data(),
                   GL_STATIC_DRAW);
    gl::EnableVertexAttribArray(0);
    gl::VertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, sizeof(LineVertex),
                            reinterpret_cast<const void*>(offsetof(LineVertex, position)));
    gl::EnableVertexAttribArray(1);
    gl::VertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, sizeof(LineVertex),
                            reinterpret_cast<const void*>(offsetof(LineVertex, color)));
    vao = a;
    vbo = b;
}

void delete_program(std::uint32_t& program) {
    // The function pointer is checked as well, because the destructor runs shutdown even when the
    // GL functions were never loaded.
    if (program != 0 && gl::DeleteProgram) gl::DeleteProgram(program);
    program = 0;
}

}  // namespace

const ShaderSources& builtin_shader_sources() {
    // A function-local static, so the pointers it returns stay valid for the life of the program.
    static const ShaderSources sources{kMeshVertex, kMeshFragment, kLineVertex, kLineFragment};
    return sources;
}

std::vector<LineVertex> grid_vertices() {
    constexpr std::array<float, 3> kMajor = {0.28f, 0.28f, 0.31f};
    constexpr std::array<float, 3> kMinor = {0.19f, 0.19f, 0.22f};
    std::vector<LineVertex> v;
    // 21 values of i with 4 vertices each make 84.
    v.reserve(84);
    for (int i = -10; i <= 10; ++i) {
        // The major colour falls on -10, -5, 0, 5 and 10, since the remainder of a negative
        // multiple of 5 is also 0.
        const auto& c = (i % 5 == 0) ? kMajor : kMinor;
        const float f = static_cast<float>(i);
        // Each i adds one line along X at y = i and one along Y at x = i, both on the Z = 0 plane.
        v.push_back(line_vertex(-10, f, 0, c));
        v.push_back(line_vertex(10, f, 0, c));
        v.push_back(line_vertex(f, -10, 0, c));
        v.push_back(line_vertex(f, 10, 0, c));
    }
    return v;
}

std::vector<LineVertex> axes_vertices() {
    constexpr std::array<float, 3> kX = {0.94f, 0.27f, 0.27f};
    constexpr std::array<float, 3> kY = {0.13f, 0.77f, 0.37f};
    constexpr std::array<float, 3> kZ = {0.23f, 0.51f, 0.96f};
    return {line_vertex(0, 0, 0, kX), line_vertex(2, 0, 0, kX), line_vertex(0, 0, 0, kY),
            line_vertex(0, 2, 0, kY), line_vertex(0, 0, 0, kZ), line_vertex(0, 0, 2, kZ)};
}

DffRenderer::~DffRenderer() { shutdown(); }

bool DffRenderer::initialize() { return initialize(builtin_shader_sources()); }

bool DffRenderer::initialize(const ShaderSources& sources) {
    if (initialized) return true;
    if (!gl::init_gl_functions()) {
        last_error = "Failed to load required OpenGL 3.3 Core functions.";
        return false;
    }
    // Compile or link errors are written into last_error.
    mesh_program = link_program(sources.mesh_vertex, sources.mesh_fragment, last_error);
    if (mesh_program == 0) return false;
    line_program = link_program(sources.line_vertex, sources.line_fragment, last_error);
    if (line_program == 0) {
        // The mesh program is deleted so that a failed initialize leaves no program behind.
        delete_program(mesh_program);
        return false;
    }
    // A uniform the driver optimised away gives -1, and GL ignores uniform calls made with -1.
    loc_mvp = gl::GetUniformLocation(mesh_program, "uMvp");
    loc_model = gl::GetUniformLocation(mesh_program, "uModel");
    loc_light_dir = gl::GetUniformLocation(mesh_program, "uLightDir");
    loc_ambient = gl::GetUniformLocation(mesh_program, "uAmbient");
    loc_mat_color = gl::GetUniformLocation(mesh_program, "uMatColor");
    loc_use_texture = gl::GetUniformLocation(mesh_program, "uUseTexture");
    loc_shade_mode = gl::GetUniformLocation(mesh_program, "uShadeMode");
    loc_tex = gl::GetUniformLocation(mesh_program, "uTex");
    line_loc_mvp = gl::GetUniformLocation(line_program, "uMvp");
    build_grid_and_axes();
    // Set only after every step has succeeded, so after a failure the next render retries
    // initialize.
    initialized = true;
    return true;
}

void DffRenderer::build_grid_and_axes() {
    const std::vector<LineVertex> grid = grid_vertices();
    upload_lines(grid, grid_vao, grid_vbo);
    grid_vertex_count = static_cast<std::int32_t>(grid.size());
    const std::vector<LineVertex> axes = axes_vertices();
    upload_lines(axes, axes_vao, axes_vbo);
    axes_vertex_count = static_cast<std::int32_t>(axes.size());
    // Unbinding here keeps later buffer binds from changing the axes vertex array.
    gl::BindVertexArray(0);
}

void DffRenderer::shutdown() {
    release_model_gpu();
    fbo.release();
    gl::delete_name(gl::DeleteBuffers, grid_vbo);
    gl::delete_name(gl::DeleteVertexArrays, grid_vao);
    gl::delete_name(gl::DeleteBuffers, axes_vbo);
    gl::delete_name(gl::DeleteVertexArrays, axes_vao);
    delete_program(mesh_program);
    delete_program(line_program);
    // Cleared last, so the renderer reads as uninitialised only after everything has been freed.
    initialized = false;
}

}  // namespace zedireve::render
