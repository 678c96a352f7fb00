#include "core/ImgFilename.h"

namespace zedireve::core {

std::string to_ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
    }
    return out;
}

}  // namespace zedireve::core
