#include "app/AssetLoader.h"

// Sections:
//   byte readers         read_archive_range, read_file_bytes_limited, read_archive_entry_by_name
//   byte sources         snapshots of document entries, read_document_entry_bytes
//   service              start protocol, worker edge, completion queue, file loads
//   dictionaries         TXD from files and entries
//   models from files    sibling dictionary, DFF from files
//   models from entries  dictionary search in the document, DFF from entries
//   texture resolution

#include <algorithm>
#include <cerrno>
#include <exception>
#include <new>
#include <system_error>

#include "core/BinaryIO.h"
#include "core/ImgArchive.h"
#include "core/ImgFilename.h"
#include "fs/Folders.h"
#include "fs/RangeReader.h"
#include "fs/Status.h"
#include "fs/SystemErrorText.h"
#include "fs/WholeFile.h"
#include "platform/Platform.h"

namespace zedireve::app {

namespace stdfs = std::filesystem;
using Bytes = AssetBytes;

// ---- byte readers ----

namespace detail {

fs::Result<Bytes> read_archive_range(const stdfs::path& path, std::uint64_t offset, std::uint64_t size) {
    using R = fs::Result<Bytes>;
    if (size > kMaxAssetPayloadBytes) return R::failure("Entry payload exceeds 256 MiB limit.", "");
    fs::RangeReader reader;
    if (!reader.open(path))
        return R::failure("Failed to open archive file.", fs::system_error_text(reader.error_code()));
    // The size of the file open, which the name may no longer lead to.
    std::uint64_t file_size = 0;
    if (!reader.size(file_size)) return R::failure("Failed to query archive size.", fs::system_error_text(errno));
    // Offset first, then the remainder: neither side can overflow.
    if (offset > file_size || file_size - offset < size) {
        return R::failure("Entry payload bounds exceed archive size.", "");
    }
    if (size == 0) return R::success({});
    Bytes buffer;
    try {
        buffer.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        return R::failure("Not enough memory to read entry payload.", "");
    }
    if (!reader.read_at(offset, buffer.data(), buffer.size())) {
        return R::failure("Failed to read entry payload from archive.", "");
    }
    return R::success(std::move(buffer));
}

fs::Result<Bytes> read_file_bytes_limited(const stdfs::path& path) {
    static constexpr fs::WholeFileMessages kMessages{
        "Failed to stat file.", "File exceeds 256 MiB memory safety limit.", "Failed to open file.",
        "Not enough memory to read file.", "Failed to read file contents."};
    return fs::read_whole_file(path, kMaxAssetPayloadBytes, kMessages);
}

}  // namespace detail

fs::Result<Bytes> AssetLoader::read_archive_entry_by_name(const stdfs::path& archive_path, std::string_view name) {
    using R = fs::Result<Bytes>;
    fs::Result<core::ImgArchive> archive = core::ImgArchive::open(archive_path, core::ValidationOptions{});
    if (!archive.is_ok()) return R::failure(*archive.error);
    const std::optional<std::uint32_t> index = archive.value->find_index_case_insensitive(name);
    if (!index) return R::failure("Entry not found in IMG archive.", std::string(name));
    const core::ImgEntry& entry = archive.value->data.entries[*index];
    const std::uint64_t sectors = entry.archive_size != 0 ? entry.archive_size : entry.streaming_size;
    return detail::read_archive_range(archive_path, std::uint64_t{entry.offset_sectors} * core::kSectorSize,
                                      sectors * core::kSectorSize);
}

// ---- byte sources ----

namespace {

// Where one entry's bytes are, copied from the document so that a worker never reads it.
struct EntryByteSource {
    std::string name;            // the entry's current name: parser source name and message
    bool from_staged_file = false;
    stdfs::path staged_file;        // copied whether or not it is used
    stdfs::path archive_path;       // the document's real archive file
    std::optional<fs::FileStamp> archive_stamp;  // that file as the document read it
    std::vector<std::uint8_t> archive_directory;  // and its directory then
    std::uint64_t offset_bytes = 0;
    std::uint64_t size_bytes = 0;  // staged size for staged data; unused there
};

const stdfs::path& archive_path_of(const ArchiveDocument& document) { return document.archive.data.path; }

EntryByteSource byte_source_of(const ArchiveDocument& document, const DocumentEntry& entry) {
    EntryByteSource s;
    s.name = entry.name;
    s.from_staged_file = entry.has_staged_file;
    s.staged_file = entry.staged_file;
    s.archive_path = document.real_path();
    s.archive_stamp = document.disk_stamp();
    if (!entry.has_staged_file) s.archive_directory = document.archive.data.directory_bytes;
    s.offset_bytes = entry.offset_bytes;
    s.size_bytes = entry.has_staged_file ? entry.staged_size : entry.size_bytes;
    return s;
}

// The offsets describe the file as the document read it, so the file must be
// that one before the read and still after it: a file replaced in between (a
// commit's new archive, another program's) fails with the changed-on-disk
// sentence instead of passing another entry's bytes off as this one's. A
// change of its status alone since it was read leaves its directory, which decides.
fs::Result<Bytes> read_byte_source(const EntryByteSource& s) {
    using R = fs::Result<Bytes>;
    if (s.from_staged_file) return detail::read_file_bytes_limited(s.staged_file);
    const fs::Result<fs::FileStamp> before = archive_stamp_as_read(s.archive_path, s.archive_stamp, s.archive_directory);
    if (!before.is_ok()) return R::failure(*before.error);
    // Its stamp moved since the tab read it: a layer may keep pages of it from before a write under it.
    if (before.value != s.archive_stamp) fs::drop_cached_pages(s.archive_path);
    fs::Result<Bytes> bytes = detail::read_archive_range(s.archive_path, s.offset_bytes, s.size_bytes);
    if (!bytes.is_ok()) return bytes;
    // Where its stamp moved since the tab read it, the directory and the bytes read decide, read past any cache.
    const Bytes& read = *bytes.value;
    const fs::HoldsBytesRead holds = archive_holds([&](const fs::DiskFile& archive) -> std::optional<bool> {
        Bytes now(read.size());
        errno = 0;
        if (!archive.read_at(s.offset_bytes, now.data(), now.size()))
            return errno != 0 ? std::nullopt : std::optional<bool>(false);
        return now == read;
    });
    const fs::Result<void> after = archive_check_result(
        s.archive_path, fs::look_at_target(s.archive_path, {true, s.archive_stamp, s.archive_directory, holds}));
    if (!after.is_ok()) return R::failure(*after.error);
    return bytes;
}

// The entry with that id unless it is missing or deleted.
const DocumentEntry* live_entry(const ArchiveDocument& document, std::uint64_t entry_id) {
    const DocumentEntry* entry = document.find_by_id(entry_id);
    return entry && entry->change_state != EntryChangeState::Deleted ? entry : nullptr;
}

}  // namespace

fs::Result<Bytes> AssetLoader::read_document_entry_bytes(const ArchiveDocument& document, std::uint64_t entry_id) {
    const DocumentEntry* entry = live_entry(document, entry_id);
    if (!entry) return fs::Result<Bytes>::failure("Entry not found or marked deleted.", "");
    return read_byte_source(byte_source_of(document, *entry));
}

// ---- service ----

namespace {

using platform::file_name_utf8;

// A load that could not start or that threw keeps its kind.
const auto fail_load =
    fail_status<AssetLoadCompletion>("Failed to start background asset load.", "Asset load failed unexpectedly.");

// The make_load of a load from the file at `path`: on the worker, `load(path)`
// with its value in the completion's `field` and "<loaded_label><file name>"
// as its message.
template <typename Load, typename Field>
auto file_load(const stdfs::path& path, Load load, const char* loaded_label, Field AssetLoadCompletion::*field) {
    return [&path, load, loaded_label, field] {
        return [path, load, loaded_label, field](AssetLoadCompletion& c) {
            auto loaded = load(path);
            if (!loaded.is_ok()) return c.fail(*loaded.error);
            c.success = true;
            c.message = loaded_label + file_name_utf8(path);
            c.*field = std::move(*loaded.value);
        };
    };
}

}  // namespace

AssetLoader::AssetLoader() : runner(fail_load) {}

void AssetLoader::join_worker() { runner.join(); }

std::vector<AssetLoadCompletion> AssetLoader::poll_completions() { return runner.take_all(); }

template <typename MakeLoad>
void AssetLoader::start(AssetLoadKind kind, MakeLoad make_load) {
    AssetLoadCompletion blank;
    blank.kind = kind;
    runner.start(std::move(blank), [&]() {
        return [kind, load = LoadFn(make_load())]() {
            AssetLoadCompletion completion;
            completion.kind = kind;
            load(completion);
            return completion;
        };
    });
}

// ---- dictionaries ----

namespace {

AssetLoadKind txd_kind(bool attach) { return static_cast<AssetLoadKind>(static_cast<std::uint8_t>(attach) + 1); }

SharedTxd share(core::rw::TxdDictionary&& dictionary) {
    return std::make_shared<const core::rw::TxdDictionary>(std::move(dictionary));
}

}  // namespace

fs::Result<SharedTxd> AssetLoader::load_txd_from_file_sync(const stdfs::path& path) {
    fs::Result<core::rw::TxdDictionary> parsed = core::rw::TxdParser::parse_file(path);
    if (!parsed.is_ok()) return fs::Result<SharedTxd>::failure(*parsed.error);
    return fs::Result<SharedTxd>::success(share(std::move(*parsed.value)));
}

void AssetLoader::start_load_txd_from_file(const stdfs::path& path, bool attach) {
    start(txd_kind(attach), file_load(path, load_txd_from_file_sync, "Loaded TXD: ", &AssetLoadCompletion::txd));
}

namespace {

fs::Result<SharedTxd> load_txd_from_source(const EntryByteSource& source) {
    using R = fs::Result<SharedTxd>;
    fs::Result<Bytes> bytes = read_byte_source(source);
    if (!bytes.is_ok()) return R::failure(*bytes.error);
    fs::Result<core::rw::TxdDictionary> parsed = core::rw::TxdParser::parse_bytes(*bytes.value, source.name);
    if (!parsed.is_ok()) return R::failure(*parsed.error);
    return R::success(share(std::move(*parsed.value)));
}

}  // namespace

fs::Result<SharedTxd> AssetLoader::load_txd_from_document_sync(const ArchiveDocument& document,
                                                                 std::uint64_t entry_id) {
    const DocumentEntry* entry = live_entry(document, entry_id);
    if (!entry) return fs::Result<SharedTxd>::failure("TXD entry not found or deleted.", "");
    return load_txd_from_source(byte_source_of(document, *entry));
}

void AssetLoader::start_load_txd_from_document(const ArchiveDocument& document, std::uint64_t entry_id,
                                               bool attach) {
    const DocumentEntry* entry = live_entry(document, entry_id);
    if (!entry) return;
    start(txd_kind(attach), [&] {
        return [source = byte_source_of(document, *entry)](AssetLoadCompletion& c) {
            fs::Result<SharedTxd> loaded = load_txd_from_source(source);
            if (!loaded.is_ok()) return c.fail(*loaded.error);
            c.success = true;
            c.message = "Loaded TXD: " + source.name;
            c.txd = std::move(*loaded.value);
        };
    });
}

// ---- models from files ----

namespace {

// A file name's text for a byte comparison: its bytes on Linux, UTF-8 on Windows.
std::string name_text(const stdfs::path& name) {
#ifdef _WIN32
    return platform::to_utf8(name);
#else
    return name.native();
#endif
}

// The dictionary beside a model file: its stem followed by ".txd". The name is
// matched without regard to ASCII case, as on the file systems the game runs on;
// the exact spelling wins, else the first matching regular file in byte order.
std::optional<stdfs::path> find_sibling_txd(const stdfs::path& model_path) {
    stdfs::path name = model_path.stem();
    name += ".txd";
    const stdfs::path folder = model_path.parent_path();
    const stdfs::path exact = folder / name;
    std::error_code ec;
    if (stdfs::is_regular_file(fs::status_of(exact, ec))) return exact;

    const std::string wanted = core::to_ascii_lower(name_text(name));
    std::optional<stdfs::path> best;
    for (const stdfs::path& candidate : fs::folder_names(folder.empty() ? stdfs::path(".") : folder, ec)) {
        if (core::to_ascii_lower(name_text(candidate)) != wanted) continue;
        std::error_code type_ec;
        if (!stdfs::is_regular_file(fs::status_of(folder / candidate, type_ec)) || type_ec) continue;
        if (!best || candidate.native() < best->filename().native()) best = folder / candidate;
    }
    return best;
}

}  // namespace

fs::Result<LoadedDffSession> AssetLoader::load_dff_from_file_sync(const stdfs::path& path,
                                                                   const std::vector<SharedTxd>& extra_txds) {
    using R = fs::Result<LoadedDffSession>;
    fs::Result<core::rw::DffModel> parsed = core::rw::DffParser::parse_file(path);
    if (!parsed.is_ok()) return R::failure(*parsed.error);

    LoadedDffSession loaded;
    loaded.model = std::move(*parsed.value);
    loaded.txds = extra_txds;
    if (const std::optional<stdfs::path> sibling = find_sibling_txd(path)) {
        fs::Result<core::rw::TxdDictionary> txd = core::rw::TxdParser::parse_file(*sibling);
        if (txd.is_ok()) loaded.txds.push_back(share(std::move(*txd.value)));  // a broken sibling is skipped
    }
    resolve_dff_textures(loaded);
    return R::success(std::move(loaded));
}

void AssetLoader::start_load_dff_from_file(const stdfs::path& path) {
    const auto load = [](const stdfs::path& file) { return load_dff_from_file_sync(file); };
    start(AssetLoadKind::Dff, file_load(path, load, "Loaded DFF: ", &AssetLoadCompletion::session));
}

// ---- models from entries ----

namespace {

// The byte sources of the dictionaries searched for a model entry, in this order:
// the model's stem + ".txd", "vehicle.txd", "generic.txd". Each name takes the
// first live entry that matches without regard to ASCII case, so a model named
// vehicle or generic lists that dictionary twice.
std::vector<EntryByteSource> collect_matching_txd_sources(const ArchiveDocument& document,
                                                          const std::string& model_name) {
    const std::string own =
        core::to_ascii_lower(platform::to_utf8(platform::from_utf8(model_name).stem())) + ".txd";
    std::vector<EntryByteSource> sources;
    for (const std::string& wanted : {own, std::string("vehicle.txd"), std::string("generic.txd")}) {
        for (const DocumentEntry& entry : document.entries) {
            if (entry.change_state == EntryChangeState::Deleted) continue;
            if (core::to_ascii_lower(entry.name) != wanted) continue;
            sources.push_back(byte_source_of(document, entry));
            break;
        }
    }
    return sources;
}

// Reads and parses the model, appends every dictionary that reads and parses
// (the others are left out silently) and binds the textures.
fs::Result<LoadedDffSession> load_dff_from_sources(const EntryByteSource& model,
                                                     const std::vector<EntryByteSource>& txd_sources,
                                                     const stdfs::path& archive_path, std::vector<SharedTxd> txds) {
    using R = fs::Result<LoadedDffSession>;
    fs::Result<Bytes> bytes = read_byte_source(model);
    if (!bytes.is_ok()) return R::failure(*bytes.error);
    fs::Result<core::rw::DffModel> parsed = core::rw::DffParser::parse_bytes(*bytes.value, model.name);
    if (!parsed.is_ok()) return R::failure(*parsed.error);
    bytes.value.reset();

    LoadedDffSession loaded;
    loaded.model = std::move(*parsed.value);
    loaded.source_archive = archive_path;
    loaded.txds = std::move(txds);
    for (const EntryByteSource& source : txd_sources) {
        fs::Result<SharedTxd> txd = load_txd_from_source(source);
        if (txd.is_ok()) loaded.txds.push_back(std::move(*txd.value));
    }
    AssetLoader::resolve_dff_textures(loaded);
    return R::success(std::move(loaded));
}

}  // namespace

fs::Result<LoadedDffSession> AssetLoader::load_dff_from_document_sync(const ArchiveDocument& document,
                                                                       std::uint64_t entry_id,
                                                                       const std::vector<SharedTxd>& extra_txds) {
    const DocumentEntry* entry = live_entry(document, entry_id);
    if (!entry) return fs::Result<LoadedDffSession>::failure("DFF entry not found or deleted.", "");
    return load_dff_from_sources(byte_source_of(document, *entry), collect_matching_txd_sources(document, entry->name),
                                 archive_path_of(document), extra_txds);
}

void AssetLoader::start_load_dff_from_document(const ArchiveDocument& document, std::uint64_t entry_id) {
    const DocumentEntry* entry = live_entry(document, entry_id);
    if (!entry) return;
    start(AssetLoadKind::Dff, [&] {
        return [model = byte_source_of(document, *entry),
                txd_sources = collect_matching_txd_sources(document, entry->name),
                archive_path = archive_path_of(document)](AssetLoadCompletion& c) {
            fs::Result<LoadedDffSession> loaded = load_dff_from_sources(model, txd_sources, archive_path, {});
            if (!loaded.is_ok()) return c.fail(*loaded.error);
            c.success = true;
            c.message = "Loaded DFF: " + model.name;
            c.session = std::move(*loaded.value);
        };
    });
}

// ---- texture resolution ----

void AssetLoader::resolve_dff_textures(LoadedDffSession& loaded) {
    loaded.texture_bindings.clear();
    loaded.texture_warnings.clear();
    for (const std::string& name : loaded.model.texture_names) {
        const std::string key = core::to_ascii_lower(name);
        TextureBindingInfo binding;
        binding.texture_name = name;
        for (const SharedTxd& txd : loaded.txds) {
            if (!txd) continue;
            for (const core::rw::TxdTexture& texture : txd->textures) {
                if (core::to_ascii_lower(texture.name) != key) continue;
                if (texture.is_supported && !texture.mips.empty()) {
                    binding.resolved = true;
                    binding.txd_name = txd->source_name;
                    binding.texture = &texture;
                    break;
                }
                loaded.texture_warnings.push_back("Texture '" + name + "' found in " + txd->source_name +
                                                  " but format is unsupported: " + texture.unsupported_reason);
            }
            if (binding.resolved) break;
        }
        loaded.texture_bindings.try_emplace(key, std::move(binding));
    }
}

}  // namespace zedireve::app
