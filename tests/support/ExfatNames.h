#pragma once
// Renames a file inside an exFAT image, byte by byte, as another system's
// driver may leave a folder: a directory that lists two names exFAT's driver
// joins (a.img beside A.img), which exfat-fuse itself never writes. Shares
// nothing with the code under test.
//
//   directory entry set, 32 bytes each, in the folder's clusters:
//   File (0x85)              1 secondary count   2 SetChecksum (u16, over the
//                            whole set but these two bytes)
//   Stream Extension (0xC0)  3 name length (UTF-16 units)   4 NameHash (u16,
//                            over the up-cased name, each unit low byte first)
//   File Name (0xC1)         2 up to 15 UTF-16 units of the name

#include <filesystem>
#include <string>
#include <string_view>

namespace zedireve::test {

// Gives the one file named `from` in the (unmounted) image the name `to`:
// both ASCII and of one length, at most 15 characters, so that the set keeps
// its entries. Other entries are not looked at: a name that another entry
// holds in another letter case stays beside it. Empty when done, else why not.
std::string rename_in_exfat_image(const std::filesystem::path& image, std::string_view from, std::string_view to);

}  // namespace zedireve::test
