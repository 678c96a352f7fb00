// Where a lock file lives on Windows: beside the file, where every spelling
// of its folder opens one folder and the final path spells a short alias as
// the long name it stands for.

#include <string>

#include "fs/LockFile.h"
#include "fs/NameCase.h"
#include "fs/SameFile.h"

namespace zedireve::fs {
namespace stdfs = std::filesystem;

stdfs::path lock_file_path(const stdfs::path& file) {
    const stdfs::path final = final_path(file);
    const std::string folded = wide_fold_key(final.filename());
    const std::string name = lock_file_name(folded, folded);
    return final.parent_path() / stdfs::path(std::u8string(name.begin(), name.end()));
}

}  // namespace zedireve::fs
