/*
 * Renames a file inside an exFAT disk image by editing its directory entry set in place. It reads
 * the whole image, tries each 32-byte slot for a File entry followed by Stream Extension and File
 * Name entries that spell the old name, and requires exactly one match. It then writes the new
 * name, recomputes the name hash and the set checksum, and writes the set back at the same offset.
 * Both names must be printable ASCII of one length, so the entry count and name length fields stay
 * valid.
 */
#include "support/ExfatNames.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

namespace zedireve::test {

namespace {

constexpr std::size_t kEntry = 32;
constexpr std::uint8_t kFileEntry = 0x85;
constexpr std::uint8_t kStreamEntry = 0xC0;
constexpr std::uint8_t kNameEntry = 0xC1;
// A name of at most 15 units fits in the single File Name entry that names() checks.
constexpr std::size_t kNameUnits = 15;  // UTF-16 units in one File Name entry

// exFAT's 16-bit checksum step: rotate right by one, add the byte.
std::uint16_t checksum_step(std::uint16_t sum, std::uint8_t byte) {
    // Example: sum 3 is odd, so with byte 0x41 the result is 0x8000 + 1 + 0x41 = 0x8042.
    return static_cast<std::uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + byte);
}

bool ascii(std::string_view name) {
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
    return true;
}

// Whether the set at `set` (File, Stream Extension, File Name) names `name`.
bool names(const std::uint8_t* set, std::string_view name) {
    if (set[0] != kFileEntry || set[1] < 2 || set[kEntry] != kStreamEntry || set[2 * kEntry] != kNameEntry ||
        set[kEntry + 3] != name.size())
        return false;
    // Each name unit must be the ASCII byte followed by a zero high byte.
    const std::uint8_t* units = set + 2 * kEntry + 2;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (units[2 * i] != static_cast<std::uint8_t>(name[i]) || units[2 * i + 1] != 0) return false;
    return true;
}

void put_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

std::string rename_in_exfat_image(const std::filesystem::path& image, std::string_view from, std::string_view to) {
    if (from.size() != to.size() || from.empty() || from.size() > kNameUnits || !ascii(from) || !ascii(to))
        return "the names must be ASCII, of one length, at most 15 characters";
    std::vector<std::uint8_t> bytes;
    {
        std::ifstream in(image, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!in.eof() && in.fail()) return "the image cannot be read";
    }
    std::size_t found = bytes.size();
    // Every 32-byte slot is tried while three whole entries still fit in the image.
    for (std::size_t at = 0; at + 3 * kEntry <= bytes.size(); at += kEntry) {
        if (!names(bytes.data() + at, from)) continue;
        if (found != bytes.size()) return "more than one file is named " + std::string(from);
        found = at;
    }
    if (found == bytes.size()) return "no file is named " + std::string(from);
    std::uint8_t* set = bytes.data() + found;
    // The secondary count plus the File entry itself; set[1] = 2 gives 3 entries, 96 bytes.
    const std::size_t entries = std::size_t{set[1]} + 1;
    if (found + entries * kEntry > bytes.size()) return "the entry set runs past the image";
    const auto set_checksum = [&] {
        std::uint16_t sum = 0;
        for (std::size_t i = 0; i < entries * kEntry; ++i)
            if (i != 2 && i != 3) sum = checksum_step(sum, set[i]);
        return sum;
    };
    if (set_checksum() != (set[2] | set[3] << 8)) return "the entries named " + std::string(from) + " are no set";

    std::uint16_t hash = 0;
    for (std::size_t i = 0; i < to.size(); ++i) {
        const char c = to[i];
        set[2 * kEntry + 2 + 2 * i] = static_cast<std::uint8_t>(c);
        const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        // Only a–z are upcased, which suffices because both names are ASCII; each unit is hashed
        // as its low byte, then a zero byte.
        hash = checksum_step(checksum_step(hash, static_cast<std::uint8_t>(upper)), 0);
    }
    put_u16(set + kEntry + 4, hash);
    // Recomputed last because the checksum covers the new name and hash.
    put_u16(set + 2, set_checksum());

    // Opening in and out keeps the file's length and leaves every byte outside the set untouched.
    std::fstream out(image, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(found));
    out.write(reinterpret_cast<const char*>(set), static_cast<std::streamsize>(entries * kEntry));
    out.flush();
    return out ? std::string() : "the image cannot be written";
}

}  // namespace zedireve::test
