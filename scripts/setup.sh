#!/usr/bin/env bash
# Installs the Debian 12 packages that the build, the tests, the benchmarks
# and a headless GUI run need; skips what is already installed. Then fetches
# the icon font into .cache/fonts (git-ignored), checked by its SHA-256.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  # build
  g++ cmake ninja-build pkg-config
  # libraries
  libimgui-dev libglfw3-dev nlohmann-json3-dev libstb-dev libgl-dev libx11-dev libxrandr-dev libacl1-dev
  # tests, fuzzing, benchmarks
  libgtest-dev googletest libbenchmark-dev clang libclang-rt-14-dev libsquish-dev openssl
  # headless GUI: X server, Mesa's software OpenGL
  xvfb xauth libgl1-mesa-dri libglx-mesa0
  # file dialogs, opening folders, revealing files
  zenity xdg-utils libglib2.0-bin
  # an exFAT disk through FUSE on a loop device (no hard links, coarse times) for the backup tests,
  # a case-sensitive FUSE disk (bindfs) for the tests of names that differ in letter case,
  # NTFS through lowntfs-3g, whose up-case table joins names exFAT's keeps apart,
  # and union mounts (mergerfs, unionfs-fuse) whose listings keep apart names their disk joins;
  # fuse-overlayfs over such a disk, which answers "no such file" for a name the disk joins with another
  exfat-fuse exfatprogs bindfs ntfs-3g mergerfs unionfs-fuse fuse-overlayfs
  # fonts: Inter, JetBrains Mono, DejaVu (system fallbacks); ImageMagick for screenshots
  fonts-inter fonts-jetbrains-mono fonts-dejavu-core imagemagick
  # the Windows build: mingw-w64 cross compiler, Wine to run it, apt-get source
  g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64 dpkg-dev
)
# npm fetches the icon font; any npm on the PATH will do.
command -v npm >/dev/null 2>&1 || packages+=(npm)

# The Windows build compiles GLFW and Dear ImGui from Debian's source
# packages, which need a deb-src entry beside each deb entry.
deb_src=/etc/apt/sources.list.d/zedireve-deb-src.sources
need_deb_src=0
if ! grep -rqsE '^(deb-src |Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  need_deb_src=1
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if [[ (${#missing[@]} -gt 0 || $need_deb_src -eq 1) && $(id -u) -ne 0 ]]; then
  [[ ${#missing[@]} -eq 0 ]] || echo "setup: missing packages: ${missing[*]}" >&2
  [[ $need_deb_src -eq 0 ]] || echo "setup: no deb-src entry for apt-get source" >&2
  echo "setup: run as root, or: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
if [[ $need_deb_src -eq 1 ]]; then
  echo "setup: adding deb-src entries ($deb_src)"
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    sed -E 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$deb_src"
  else
    grep -hE '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >"${deb_src%.sources}.list"
  fi
fi
if [[ ${#missing[@]} -gt 0 || $need_deb_src -eq 1 ]]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
fi
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "setup: installing ${missing[*]}"
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Font Awesome 6 Free Solid and its licence, from the npm package.
fa_version=6.7.2
fa_sha256=d2f0593540b0e33ba6de255a54f272d466e31144806956bea8cfdbf7edffc9bd
cache="$repo/.cache/fonts"
fa_font="$cache/fa-solid-900.ttf"
if [[ -f "$fa_font" ]] && echo "$fa_sha256  $fa_font" | sha256sum -c --status; then
  exit 0
fi
mkdir -p "$cache"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "setup: fetching @fortawesome/fontawesome-free@$fa_version"
(cd "$work" && npm pack --silent "@fortawesome/fontawesome-free@$fa_version" >/dev/null)
tar -xzf "$work"/fortawesome-fontawesome-free-"$fa_version".tgz -C "$work" \
  package/webfonts/fa-solid-900.ttf package/LICENSE.txt
if ! echo "$fa_sha256  $work/package/webfonts/fa-solid-900.ttf" | sha256sum -c --status; then
  echo "setup: fa-solid-900.ttf does not match SHA-256 $fa_sha256" >&2
  exit 1
fi
cp "$work/package/webfonts/fa-solid-900.ttf" "$fa_font"
cp "$work/package/LICENSE.txt" "$cache/fontawesome-LICENSE.txt"
