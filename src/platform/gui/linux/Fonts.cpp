// The DejaVu fonts that Debian installs with the desktop.

#include "platform/Platform.h"

namespace zedireve::platform {

SystemFonts system_fallback_fonts() {
    const std::filesystem::path folder = "/usr/share/fonts/truetype/dejavu";
    return {folder / "DejaVuSans.ttf", folder / "DejaVuSans-Bold.ttf", folder / "DejaVuSansMono.ttf"};
}

}  // namespace zedireve::platform
