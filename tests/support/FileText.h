#pragma once
// Small readers of what tests wrote: a whole file's bytes and a folder's names.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace zedireve::test {

// The bytes of `path`; empty when it cannot be read.
inline std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The names in `dir`, as UTF-8.
inline std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::u8string name = e.path().filename().u8string();
        out.emplace(name.begin(), name.end());
    }
    return out;
}

// `name` as UTF-8, as names_in gives it.
inline std::string utf8_name(const std::filesystem::path& name) {
    const std::u8string text = name.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace zedireve::test
