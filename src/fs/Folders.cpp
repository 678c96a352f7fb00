#include "fs/Folders.h"

namespace zedireve::fs {
namespace stdfs = std::filesystem;

void create_folders(const stdfs::path& folder, std::error_code& ec) {
    ec.clear();
    stdfs::create_directories(folder, ec);
}

std::vector<stdfs::path> folder_names(const stdfs::path& folder, std::error_code& ec) {
    std::vector<stdfs::path> names;
    stdfs::directory_iterator it(folder, ec);
    for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename());
    return names;
}

}  // namespace zedireve::fs
