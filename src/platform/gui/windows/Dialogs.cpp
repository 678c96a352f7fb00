// File and folder choosers: the common item dialogs (IFileOpenDialog,
// IFileSaveDialog), modal to the owner window. Each call initialises COM for
// itself, uses one dialog object and balances what it set up.

#include <shobjidl.h>

#include "platform/Platform.h"
#include "platform/windows/WindowsDetail.h"

namespace zedireve::platform {
namespace stdfs = std::filesystem;

namespace detail {

// Labels and patterns are all converted before any spec is built, and into vectors reserved to
// full size, so the pointers each spec takes from their strings are not moved by a later
// push_back.
WideFilterStorage build_filter_specs(const std::vector<FileFilterSpec>& filters) {
    WideFilterStorage storage;
    storage.labels.reserve(filters.size());
    storage.patterns.reserve(filters.size());
    storage.specs.reserve(filters.size());
    for (const FileFilterSpec& filter : filters) {
        storage.labels.push_back(utf8_to_wide(filter.label));
        storage.patterns.push_back(utf8_to_wide(filter.pattern));
    }
    for (std::size_t i = 0; i < filters.size(); ++i) {
        storage.specs.push_back(COMDLG_FILTERSPEC{storage.labels[i].c_str(), storage.patterns[i].c_str()});
    }
    return storage;
}

// GetDisplayName with SIGDN_FILESYSPATH fails for an item that has no file-system path, which
// gives nullopt; the shell-allocated text is copied into the path before CoTaskMemFree releases
// it.
std::optional<stdfs::path> path_from_shell_item(IShellItem* item) {
    wchar_t* text = nullptr;
    if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &text)) || !text) return std::nullopt;
    stdfs::path path(text);
    CoTaskMemFree(text);
    return path;
}

}  // namespace detail

namespace {

// SaveFile selects the save dialog; the other three kinds use the open dialog, and options_for
// adds each kind's flags.
enum class Kind { PickFolder, OpenFile, SaveFile, OpenFiles };

// COM for the length of one call; uninitialised only when this call set it up.
class ComScope {
public:
    ComScope() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
    // Failure HRESULTs have the top bit set, so as unsigned they exceed 1; only S_OK and S_FALSE,
    // both successful initialisations, are balanced by CoUninitialize.
    ~ComScope() {
        if (static_cast<unsigned long>(result_) <= 1) CoUninitialize();  // S_OK or S_FALSE
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

private:
    HRESULT result_;
};

// Holds one COM reference taken through &object as an out-parameter and releases it when the scope
// ends; a null object is skipped.
template <typename T>
struct Released {
    T* object = nullptr;
    ~Released() {
        if (object) object->Release();
    }
};

// Every kind includes FOS_FORCEFILESYSTEM, so the items returned have a file-system path for
// path_from_shell_item to read.
FILEOPENDIALOGOPTIONS options_for(Kind kind) {
    switch (kind) {
        case Kind::PickFolder:
            return FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST;
        case Kind::OpenFile:
            return FOS_FILEMUSTEXIST | FOS_PATHMUSTEXIST | FOS_FORCEFILESYSTEM;
        case Kind::SaveFile:
            return FOS_OVERWRITEPROMPT | FOS_PATHMUSTEXIST | FOS_FORCEFILESYSTEM;
        case Kind::OpenFiles:
            return FOS_FILEMUSTEXIST | FOS_PATHMUSTEXIST | FOS_ALLOWMULTISELECT | FOS_FORCEFILESYSTEM;
    }
    // Reached only for a value outside the enumeration; it adds no flags to the dialog's own.
    return 0;
}

// Options, title, default name and filters; then the modal Show. False when
// the dialog was cancelled or failed.
bool prepare_and_show(IFileDialog* dialog, Kind kind, void* owner, const std::string& title,
                      const std::string& default_name, const std::vector<FileFilterSpec>& filters) {
    FILEOPENDIALOGOPTIONS options = 0;
    // The kind's flags are added to the options the dialog already has rather than replacing them.
    dialog->GetOptions(&options);
    dialog->SetOptions(options | options_for(kind));
    dialog->SetTitle(detail::utf8_to_wide(title).c_str());
    if (kind == Kind::SaveFile && !default_name.empty()) {
        dialog->SetFileName(detail::utf8_to_wide(default_name).c_str());
    }
    // The storage stays alive in this scope until Show returns, because the specs point into its
    // strings; folder pickers get no filters at all.
    const detail::WideFilterStorage storage =
        kind == Kind::PickFolder ? detail::WideFilterStorage{} : detail::build_filter_specs(filters);
    if (!storage.specs.empty()) {
        dialog->SetFileTypes(static_cast<UINT>(storage.specs.size()), storage.specs.data());
        // The type index is one-based, so 1 preselects the first filter in the list.
        dialog->SetFileTypeIndex(1);
    }
    // Show fails both when the user cancels and on a real error; either case returns false.
    return SUCCEEDED(dialog->Show(static_cast<HWND>(owner)));
}

std::optional<stdfs::path> single_result(IFileDialog* dialog) {
    Released<IShellItem> item;
    // A null item after a successful GetResult is also treated as no result.
    if (FAILED(dialog->GetResult(&item.object)) || !item.object) return std::nullopt;
    return detail::path_from_shell_item(item.object);
}

std::optional<stdfs::path> run_single(Kind kind, void* owner, const std::string& title, const std::string& default_name,
                                   const std::vector<FileFilterSpec>& filters) {
    // The COM scope is declared before the dialog, so the dialog is released first and
    // CoUninitialize runs only after it.
    const ComScope com;
    Released<IFileDialog> dialog;
    // Each dialog is requested through its own interface and kept as an IFileDialog pointer, which
    // both interfaces derive from.
    const HRESULT created =
        kind == Kind::SaveFile
            ? CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileSaveDialog,
                               reinterpret_cast<void**>(&dialog.object))
            : CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                               reinterpret_cast<void**>(&dialog.object));
    if (FAILED(created) || !dialog.object) return std::nullopt;
    if (!prepare_and_show(dialog.object, kind, owner, title, default_name, filters)) return std::nullopt;
    return single_result(dialog.object);
}

}  // namespace

std::optional<stdfs::path> pick_folder_dialog(void* owner, const std::string& title) {
    return run_single(Kind::PickFolder, owner, title, {}, {});
}

std::optional<stdfs::path> open_file_dialog(void* owner, const std::string& title,
                                         const std::vector<FileFilterSpec>& filters) {
    return run_single(Kind::OpenFile, owner, title, {}, filters);
}

std::optional<stdfs::path> save_file_dialog(void* owner, const std::string& title, const std::string& default_name,
                                         const std::vector<FileFilterSpec>& filters) {
    return run_single(Kind::SaveFile, owner, title, default_name, filters);
}

// Several files come only from IFileOpenDialog::GetResults, so this path creates the open dialog
// directly; cancel or any failure gives an empty vector.
std::vector<stdfs::path> open_files_dialog(void* owner, const std::string& title,
                                        const std::vector<FileFilterSpec>& filters) {
    std::vector<stdfs::path> paths;
    const ComScope com;
    Released<IFileOpenDialog> dialog;
    if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                reinterpret_cast<void**>(&dialog.object))) ||
        !dialog.object) {
        return paths;
    }
    if (!prepare_and_show(dialog.object, Kind::OpenFiles, owner, title, {}, filters)) return paths;
    Released<IShellItemArray> items;
    if (FAILED(dialog.object->GetResults(&items.object)) || !items.object) return paths;
    DWORD count = 0;
    if (FAILED(items.object->GetCount(&count))) return paths;
    paths.reserve(count);
    // An item whose path cannot be read is skipped, so the result can hold fewer paths than count.
    for (DWORD i = 0; i < count; ++i) {
        Released<IShellItem> item;
        if (FAILED(items.object->GetItemAt(i, &item.object)) || !item.object) continue;
        if (std::optional<stdfs::path> path = detail::path_from_shell_item(item.object)) paths.push_back(std::move(*path));
    }
    return paths;
}

}  // namespace zedireve::platform
