#include "fs/SystemErrorText.h"

// The error code's form; the text of a system code is in
// linux/SystemErrorText.cpp and windows/SystemErrorText.cpp.

#include <cstring>
#include <string_view>

namespace zedireve::fs {

namespace {

// The kind of a file, where a reader wanted another; its one code is 1.
class FileKindCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "file kind"; }
    std::string message(int) const override { return kNotRegularFileText; }
};

const FileKindCategory& file_kind_category() {
    static const FileKindCategory category;
    return category;
}

}  // namespace

std::error_code not_regular_file_error() { return {1, file_kind_category()}; }

std::string system_error_text(const std::error_code& error) {
    if (error.category() == file_kind_category()) return kNotRegularFileText;
#ifdef _WIN32
    if (error.category() != std::generic_category())
        return "Win32 error " + std::to_string(error.value()) + ": " + error.message();
#endif
    return system_error_text(error.value());
}

}  // namespace zedireve::fs
