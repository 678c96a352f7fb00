// The Windows form of the disk's questions: what a path opens, by its volume
// and file id (read_file_id), and its final path (GetFinalPathNameByHandleW).
// A folder that keeps letter case (WSL's, fsutil's setCaseSensitiveInfo, a
// Linux folder under Wine) holds a.img and A.img as two files with two ids;
// nothing here folds the name of a file that exists.

#include <cstring>
#include <cwctype>
#include <optional>

#include "fs/NameCase.h"
#include "fs/Result.h"
#include "fs/SameFile.h"
#include "fs/windows/WindowsErrno.h"
#include "fs/windows/WindowsFileId.h"

namespace zedireve::fs {
namespace stdfs = std::filesystem;

WindowsFileId file_id_from(const FILE_ID_INFO& info) {
    WindowsFileId id;
    id.device = info.VolumeSerialNumber;
    static_assert(sizeof info.FileId.Identifier == sizeof id.file_id + sizeof id.file_id_high);
    std::memcpy(&id.file_id, info.FileId.Identifier, sizeof id.file_id);  // little-endian, low half first
    std::memcpy(&id.file_id_high, info.FileId.Identifier + sizeof id.file_id, sizeof id.file_id_high);
    return id;
}

WindowsFileId file_id_from(const BY_HANDLE_FILE_INFORMATION& info) {
    WindowsFileId id;
    id.device = info.dwVolumeSerialNumber;
    id.file_id = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    return id;
}

std::optional<WindowsFileId> read_file_id(HANDLE handle) {
    FILE_ID_INFO id_info{};
    if (GetFileInformationByHandleEx(handle, FileIdInfo, &id_info, sizeof id_info)) return file_id_from(id_info);
    // Only where the system or volume has no FILE_ID_INFO (before Windows 8,
    // FAT, some shares and Wine versions): falling back on a passing failure
    // would give one file two values.
    const DWORD error = GetLastError();
    if (error != ERROR_INVALID_PARAMETER && error != ERROR_INVALID_FUNCTION && error != ERROR_NOT_SUPPORTED &&
        error != ERROR_CALL_NOT_IMPLEMENTED && error != ERROR_INVALID_LEVEL)
        return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) return std::nullopt;
    return file_id_from(info);
}

namespace {

struct OpenedFile {
    stdfs::path final_path;
    BY_HANDLE_FILE_INFORMATION info{};
    WindowsFileId id;
};

// What `path` opens, links followed, without sharing it with anything less
// than every reader, writer and rename; nothing when it cannot be opened.
std::optional<OpenedFile> open_for_attributes(const stdfs::path& path) {
    const HANDLE handle =
        CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    OpenedFile opened;
    std::wstring text(MAX_PATH, L'\0');
    DWORD length = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        length = GetFinalPathNameByHandleW(handle, text.data(), static_cast<DWORD>(text.size()),
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length < text.size()) break;
        text.resize(length);  // too short: the size needed, its terminator included
    }
    const std::optional<WindowsFileId> id = read_file_id(handle);
    const bool have_info = id && GetFileInformationByHandle(handle, &opened.info) != 0;
    CloseHandle(handle);
    if (!have_info || length == 0 || length >= text.size()) return std::nullopt;
    opened.id = *id;
    text.resize(length);
    opened.final_path = stdfs::path(text);
    return opened;
}

// "\\?\C:\a" as "C:\a" and "\\?\UNC\server\share\a" as "\\server\share\a":
// the forms a user knows and every call takes; other forms stay.
stdfs::path without_long_path_prefix(const stdfs::path& path) {
    const std::wstring& text = path.native();
    if (text.starts_with(LR"(\\?\UNC\)")) return stdfs::path(LR"(\\)" + text.substr(8));
    const bool drive = text.size() >= 6 && text.starts_with(LR"(\\?\)") && iswalpha(text[4]) && text[5] == L':' &&
                       (text.size() == 6 || text[6] == L'\\');
    return drive ? stdfs::path(text.substr(4)) : path;
}

// The final path of the deepest part of `path` that opens, and the names
// after it as written (a file not there yet has no other spelling).
stdfs::path final_path_of_missing(const stdfs::path& path) {
    // A \\?\ path is taken as it stands: std::filesystem reads it as relative.
    stdfs::path at = path;
    if (path.native().rfind(L"\\\\?\\", 0) != 0) {
        std::error_code ec;
        at = stdfs::absolute(path, ec);
        if (ec) return without_long_path_prefix(canonical_or_normal(path));
        at = at.lexically_normal();
    }
    std::vector<stdfs::path> missing;  // names below `at`, innermost first
    for (;;) {
        if (std::optional<OpenedFile> found = open_for_attributes(at)) {
            for (auto name = missing.rbegin(); name != missing.rend(); ++name) found->final_path /= *name;
            return without_long_path_prefix(found->final_path);
        }
        if (!at.has_relative_path() || !at.has_filename()) return without_long_path_prefix(canonical_or_normal(path));
        missing.push_back(at.filename());
        at = at.parent_path();
    }
}

}  // namespace

// Nothing is listed on Windows: the final path spells every name.
DiskQuestions::~DiskQuestions() = default;

// The file ids of NTFS, ReFS and FAT volumes stay with the file.
bool file_ids_last(const stdfs::path&) { return true; }

PathFacts DiskQuestions::facts(const stdfs::path& path) {
    PathFacts facts;
    if (std::optional<OpenedFile> opened = open_for_attributes(path)) {
        facts.final_path = without_long_path_prefix(opened->final_path);
        facts.exists = facts.confirmed = facts.ids_decide = true;
        facts.device = opened->id.device;
        facts.file_id = opened->id.file_id;
        facts.file_id_high = opened->id.file_id_high;
        facts.links = opened->info.nNumberOfLinks;
        return facts;
    }
    facts.final_path = final_path_of_missing(path);
    return facts;
}

// A name not there is a new file: the system answers for every spelling.
std::vector<PathFacts> DiskQuestions::listed_alike(const stdfs::path&) { return {}; }

// The final path names the link a file was opened by: two hard links of one
// file keep their own; two spellings of one name give the stored one.
Sameness DiskQuestions::same_entry(const stdfs::path& a, const stdfs::path& b) {
    const PathFacts fa = facts(a);
    const PathFacts fb = facts(b);
    const Sameness file = fs::same_file(fa, fb);
    if (file != Sameness::Same || !fa.exists) return file;
    return fa.final_path == fb.final_path || fa.links <= 1 ? Sameness::Same : Sameness::Different;
}

}  // namespace zedireve::fs
