#pragma once
// Glyphs of the icon font merged into the interface fonts, as UTF-8.
// Keep each one a separate literal: "\xEF\x81\xBC" "Open", never "\xEF\x81\xBCOpen".

namespace zedireve::ui::icon {

inline constexpr const char* kFolderOpen = "\xEF\x81\xBC";      // U+F07C
inline constexpr const char* kFileCirclePlus = "\xEE\x92\x94";  // U+E494
inline constexpr const char* kFloppyDisk = "\xEF\x83\x87";      // U+F0C7
inline constexpr const char* kFileImport = "\xEF\x95\xAF";      // U+F56F
inline constexpr const char* kFileExport = "\xEF\x95\xAE";      // U+F56E
inline constexpr const char* kRotate = "\xEF\x80\xA1";          // U+F021
inline constexpr const char* kPen = "\xEF\x8C\x84";             // U+F304
inline constexpr const char* kTrash = "\xEF\x87\xB8";           // U+F1F8
inline constexpr const char* kUndo = "\xEF\x8B\xAA";            // U+F2EA
inline constexpr const char* kRedo = "\xEF\x8B\xB9";            // U+F2F9
inline constexpr const char* kValidate = "\xEF\x95\xA0";        // U+F560
inline constexpr const char* kHistory = "\xEF\x87\x9A";         // U+F1DA
inline constexpr const char* kGear = "\xEF\x80\x93";            // U+F013
inline constexpr const char* kDatabase = "\xEF\x87\x80";        // U+F1C0
inline constexpr const char* kCircleXmark = "\xEF\x81\x97";     // U+F057
inline constexpr const char* kWarning = "\xEF\x81\xB1";         // U+F071
inline constexpr const char* kCircleCheck = "\xEF\x81\x98";     // U+F058
inline constexpr const char* kCircleInfo = "\xEF\x81\x9A";      // U+F05A
inline constexpr const char* kCube = "\xEF\x86\xB2";            // U+F1B2
inline constexpr const char* kImage = "\xEF\x80\xBE";           // U+F03E
inline constexpr const char* kLayerGroup = "\xEF\x97\xBD";      // U+F5FD
inline constexpr const char* kFileCode = "\xEF\x87\x89";        // U+F1C9
inline constexpr const char* kFileLines = "\xEF\x85\x9C";       // U+F15C
inline constexpr const char* kEllipsis = "\xEF\x85\x81";        // U+F141

}  // namespace zedireve::ui::icon
