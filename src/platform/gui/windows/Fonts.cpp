// Segoe UI, Segoe UI Semibold and Consolas from the system's font folder.

#include "platform/Platform.h"
#include "platform/windows/WindowsDetail.h"

#include <knownfolders.h>
#include <shlobj.h>

namespace zedireve::platform {

SystemFonts system_fallback_fonts() {
    wchar_t* text = nullptr;
    std::filesystem::path folder;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Fonts, 0, nullptr, &text)) && text) folder = text;
    if (text) CoTaskMemFree(text);
    if (folder.empty()) return {};  // no font folder: the GUI's built-in font serves
    return {folder / L"segoeui.ttf", folder / L"seguisb.ttf", folder / L"consola.ttf"};
}

}  // namespace zedireve::platform
