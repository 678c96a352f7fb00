#include "core/ImgExportPath.h"

#include <system_error>

#include "core/ImgFilename.h"
#include "core/ImgReader.h"

namespace zedireve::core {
namespace fs = std::filesystem;

namespace {

bool is_forbidden_export_byte(unsigned char c) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (c) {
        case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
            return true;
        default:
            return false;
    }
}

// The folder a candidate's parent must equal. A trailing separator leaves an
// empty last element ("out/" or a missing "new/"), which no parent path has.
fs::path resolve_export_folder(const fs::path& base) {
    std::error_code ec;
    fs::path folder = fs::weakly_canonical(base, ec);
    if (ec) folder = base.lexically_normal();
    if (!folder.empty() && !folder.has_filename() && folder != folder.root_path()) {
        folder = folder.parent_path();
    }
    return folder;
}

// Repairs a name that breaks the entry-name rules: one '_' per forbidden or
// non-printable byte, trailing dots and spaces dropped, never shortened otherwise.
std::string sanitize_export_filename(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char ch : name) {
        out.push_back(is_forbidden_export_byte(static_cast<unsigned char>(ch)) ? '_' : ch);
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
    if (out.empty()) return "unnamed_entry";
    if (is_windows_reserved_filename(out)) out.insert(out.begin(), '_');
    return out;
}

}  // namespace

Result<fs::path> build_safe_export_path(const fs::path& base, std::string_view name, bool sanitize) {
    using R = Result<fs::path>;
    if (name.empty()) return R::failure("Cannot export an entry with an empty filename.", "");

    std::string file_name(name);
    const FilenameValidation check = validate_entry_filename(name);
    if (!check.ok) {
        if (!sanitize) {
            return R::failure("Unsafe export filename rejected.", file_name + ": " + check.message);
        }
        file_name = sanitize_export_filename(name);
    }

    const fs::path folder = resolve_export_folder(base);
    fs::path candidate = (folder / fs::path(file_name)).lexically_normal();
    if (candidate.parent_path() != folder) {
        return R::failure("Export path escapes target directory.", path_to_utf8(candidate));
    }
    return R::success(std::move(candidate));
}

}  // namespace zedireve::core
