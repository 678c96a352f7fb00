#include "core/Result.h"

#include <type_traits>

namespace zedireve::core {

std::string path_to_utf8(const std::filesystem::path& path) {
    try {
        const std::u8string text = path.u8string();
        return std::string(text.begin(), text.end());
    } catch (...) {
        // Native text without a UTF-8 form: keep what the generic form can give.
        std::string out;
        for (const auto c : path.native()) {
            const auto unit = static_cast<std::make_unsigned_t<std::filesystem::path::value_type>>(c);
            out.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
        }
        return out;
    }
}

}  // namespace zedireve::core
