# The libraries of the Windows build, cross-built by scripts/windows_deps.sh
# into ZEDIREVE_WINDOWS_DEPS, under the target names the Linux build gets
# from pkg-config and CMake packages.
set(_deps "${ZEDIREVE_WINDOWS_DEPS}")
if(NOT EXISTS "${_deps}/lib/libimgui.a")
  message(FATAL_ERROR "Cross-built libraries missing in ${_deps}: run scripts/windows_deps.sh")
endif()

# Debian's libstb carries the stb implementations; here they are compiled once
# from the headers.
file(WRITE "${CMAKE_BINARY_DIR}/stb_impl.c"
  "#define STB_IMAGE_IMPLEMENTATION\n#include <stb_image.h>\n"
  "#define STB_IMAGE_WRITE_IMPLEMENTATION\n#include <stb_image_write.h>\n")
add_library(zedireve_stb STATIC "${CMAKE_BINARY_DIR}/stb_impl.c")
target_include_directories(zedireve_stb SYSTEM PUBLIC "${_deps}/include/stb")
target_compile_options(zedireve_stb PRIVATE -w)
add_library(PkgConfig::STB ALIAS zedireve_stb)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE "${_deps}/include")

add_library(OpenGL::GL INTERFACE IMPORTED)
target_link_libraries(OpenGL::GL INTERFACE opengl32 gdi32)
add_library(PkgConfig::GLFW STATIC IMPORTED)
set_target_properties(PkgConfig::GLFW PROPERTIES IMPORTED_LOCATION "${_deps}/lib/libglfw3.a")
target_include_directories(PkgConfig::GLFW SYSTEM INTERFACE "${_deps}/include")
target_link_libraries(PkgConfig::GLFW INTERFACE OpenGL::GL)
# Dear ImGui with its GLFW and OpenGL 3 backends (their own GL loader) in one library.
add_library(PkgConfig::IMGUI STATIC IMPORTED)
set_target_properties(PkgConfig::IMGUI PROPERTIES IMPORTED_LOCATION "${_deps}/lib/libimgui.a")
target_include_directories(PkgConfig::IMGUI SYSTEM INTERFACE "${_deps}/include/imgui")
target_link_libraries(PkgConfig::IMGUI INTERFACE PkgConfig::GLFW imm32)

set(GTEST_ROOT "${_deps}")
