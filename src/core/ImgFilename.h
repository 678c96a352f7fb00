#pragma once
// Entry-name rules: case folding, extensions, categories, the 24-byte name field.

#include <string>
#include <string_view>

namespace zedireve::core {

// Folds A-Z to a-z and copies every other byte; independent of the locale.
std::string to_ascii_lower(std::string_view text);

}  // namespace zedireve::core
