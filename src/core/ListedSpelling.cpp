/*
 * Rebuilds a path component by component from its absolute, lexically normal form. Each existing
 * component is respelled as its parent folder lists it, when its case differs from the listed
 * name. When the path cannot be made absolute, it is returned unchanged.
 */
#include "core/ListedSpelling.h"

#include <system_error>
#include <vector>

#include "core/NameCase.h"

namespace zedireve::core {
namespace fs = std::filesystem;

fs::path listed_spelling(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec).lexically_normal();
    if (ec) return path;
    fs::path spelled = absolute.root_path();
    for (const fs::path& part : absolute.relative_path()) {
        if (part.empty()) continue;
        fs::path name = part;
        // Only a name the system finds can be listed in another case.
        std::error_code status_error;
        // ".." and names the system does not find keep their given spelling, as do names whose
        // status cannot be read.
        if (part != ".." && fs::exists(fs::symlink_status(spelled / part, status_error))) {
            const fs::path::string_type folded = upper_case_name(part.native());
            bool exact = false;
            std::vector<fs::path> others;
            std::error_code list_error;
            // An exact match ends the listing at once. A listing error also ends it, keeping
            // whatever case-folded matches were already collected.
            for (fs::directory_iterator it(spelled, list_error); !list_error && it != fs::directory_iterator();
                 it.increment(list_error)) {
                const fs::path listed = it->path().filename();
                if (listed == part) {
                    exact = true;
                    break;
                }
                if (upper_case_name(listed.native()) == folded) others.push_back(listed);
            }
            // When two or more listed names fold to the same spelling, the choice is ambiguous, so
            // the given spelling is kept.
            if (!exact && others.size() == 1) name = others.front();
        }
        spelled /= name;
    }
    return spelled;
}

}  // namespace zedireve::core
