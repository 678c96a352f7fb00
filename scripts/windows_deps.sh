#!/usr/bin/env bash
# Cross-builds the libraries of the Windows build into build/windows-deps/prefix:
# GLFW and Dear ImGui from Debian's own source packages (the versions Debian
# builds for Linux), GoogleTest from /usr/src/googletest, and the nlohmann-json
# and stb headers copied from Debian. A finished run leaves a stamp and the
# next run reuses it.
#   bash scripts/windows_deps.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD/build/windows-deps
prefix=$root/prefix
stamp=$prefix/.complete-2
[[ -f "$stamp" ]] && exit 0

toolchain=$PWD/cmake/mingw-w64-x86_64.cmake
jobs=$(nproc)
rm -rf "$root"
mkdir -p "$root/src" "$prefix/include"
cross=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DZEDIREVE_WINDOWS_DEPS="$prefix"
       -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF)

(
  cd "$root/src"
  apt-get source --download-only glfw3 imgui >/dev/null 2>&1 ||
    { echo "windows-deps: apt-get source failed (is there a deb-src line? run scripts/setup.sh)" >&2; exit 1; }
  # apt checked the files against the signed archive index.
  for dsc in glfw3_*.dsc imgui_*.dsc; do dpkg-source -x "$dsc" >/dev/null 2>&1; done
)
glfw_src=$(find "$root/src" -maxdepth 1 -type d -name 'glfw3-*' | head -n 1)
imgui_src=$(find "$root/src" -maxdepth 1 -type d -name 'imgui-*' | head -n 1)

echo "windows-deps: GLFW"
cmake -S "$glfw_src" -B "$root/build/glfw" "${cross[@]}" \
  -DGLFW_BUILD_EXAMPLES=OFF -DGLFW_BUILD_TESTS=OFF -DGLFW_BUILD_DOCS=OFF >/dev/null
cmake --build "$root/build/glfw" -j "$jobs" >/dev/null
cmake --install "$root/build/glfw" >/dev/null

echo "windows-deps: GoogleTest"
cmake -S /usr/src/googletest -B "$root/build/googletest" "${cross[@]}" \
  -Dgtest_disable_pthreads=OFF -DINSTALL_GTEST=ON -DBUILD_GMOCK=OFF >/dev/null
cmake --build "$root/build/googletest" -j "$jobs" >/dev/null
cmake --install "$root/build/googletest" >/dev/null

echo "windows-deps: Dear ImGui"
# The bundled GL loader's table has 53 slots for its 54 entry points.
loader=$imgui_src/backends/imgui_impl_opengl3_loader.h
if grep -q 'GL3WglProc ptr\[53\];' "$loader"; then
  sed -i 's/GL3WglProc ptr\[53\];/GL3WglProc ptr[54];/' "$loader"
fi
cmake -S cmake/imgui -B "$root/build/imgui" "${cross[@]}" -DIMGUI_SOURCE="$imgui_src" >/dev/null
cmake --build "$root/build/imgui" -j "$jobs" >/dev/null
cmake --install "$root/build/imgui" >/dev/null

# Header-only libraries, taken from the Linux packages.
cp -r /usr/include/nlohmann "$prefix/include/"
mkdir -p "$prefix/include/stb"
cp /usr/include/stb/*.h "$prefix/include/stb/"

touch "$stamp"
echo "windows-deps: ready in $prefix"
