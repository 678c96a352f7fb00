// The Windows forms of the upper-casing of names and of the disk's rule.
#ifdef _WIN32

#include "core/NameCase.h"
#include "core/WindowsErrno.h"

namespace zedireve::core {

std::wstring upper_case_name(std::wstring name) {
    // Upper-casing maps each UTF-16 unit to one unit: the length stays.
    if (!name.empty()) {
        const int size = static_cast<int>(name.size());
        LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.data(), size, name.data(), size, nullptr, nullptr, 0);
    }
    return name;
}

// Windows itself takes any letter case of a name for the one file.
LetterCase letter_case_in_folder(const std::filesystem::path&) { return LetterCase::Ignored; }

}  // namespace zedireve::core

#endif  // _WIN32
