#pragma once
// Small file helpers for the backup store tests.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace zedireve::test {

inline void write_text_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Names of everything directly in a folder; empty when it does not exist.
inline std::set<std::string> folder_names(const std::filesystem::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

}  // namespace zedireve::test
