#include "app/AssetLoader.h"

// Sections:
//   byte readers         read_archive_range, read_file_bytes_limited, read_archive_entry_by_name
//   service              start protocol, worker edge, completion queue
//   dictionaries         file loads of TXD
//   models from files    sibling dictionary, file loads of DFF
//   texture resolution

#include <algorithm>
#include <exception>
#include <fstream>
#include <new>
#include <system_error>

#include "core/BinaryIO.h"
#include "core/ImgArchive.h"
#include "core/ImgFilename.h"
#include "platform/Platform.h"

namespace zedireve::app {

namespace fs = std::filesystem;
using Bytes = AssetBytes;

// ---- byte readers ----

namespace detail {

core::Result<Bytes> read_archive_range(const fs::path& path, std::uint64_t offset, std::uint64_t size) {
    using R = core::Result<Bytes>;
    if (size > kMaxAssetPayloadBytes) return R::failure("Entry payload exceeds 256 MiB limit.", "");
    std::error_code ec;
    const std::uintmax_t file_size = fs::file_size(path, ec);
    if (ec) return R::failure("Failed to query archive size.", ec.message());
    // Offset first, then the remainder: neither side can overflow.
    if (offset > file_size || file_size - offset < size) {
        return R::failure("Entry payload bounds exceed archive size.", "");
    }
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in.is_open()) return R::failure("Failed to open archive file.", "");
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in) return R::failure("Failed to seek entry inside archive.", "");
    if (size == 0) return R::success({});
    Bytes buffer;
    try {
        buffer.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        return R::failure("Not enough memory to read entry payload.", "");
    }
    in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(size));
    if (!in || static_cast<std::uint64_t>(in.gcount()) != size) {
        return R::failure("Failed to read entry payload from archive.", "");
    }
    return R::success(std::move(buffer));
}

core::Result<Bytes> read_file_bytes_limited(const fs::path& path) {
    using R = core::Result<Bytes>;
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return R::failure("Failed to stat file.", ec.message());
    if (size > kMaxAssetPayloadBytes) return R::failure("File exceeds 256 MiB memory safety limit.", "");
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in.is_open()) return R::failure("Failed to open file.", platform::to_utf8(path));
    if (size == 0) return R::success({});
    Bytes buffer;
    try {
        buffer.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        return R::failure("Not enough memory to read file.", platform::to_utf8(path));
    }
    // A file that grew since the size query gives its first `size` bytes.
    in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(size));
    if (!in || static_cast<std::uint64_t>(in.gcount()) != size) {
        return R::failure("Failed to read file contents.", "");
    }
    return R::success(std::move(buffer));
}

}  // namespace detail

core::Result<Bytes> AssetLoader::read_archive_entry_by_name(const fs::path& archive_path, std::string_view name) {
    using R = core::Result<Bytes>;
    core::Result<core::ImgArchive> archive = core::ImgArchive::open(archive_path, core::ValidationOptions{});
    if (!archive.is_ok()) return R::failure(*archive.error);
    const std::optional<std::uint32_t> index = archive.value->find_index_case_insensitive(name);
    if (!index) return R::failure("Entry not found in IMG archive.", std::string(name));
    const core::ImgEntry& entry = archive.value->data.entries[*index];
    const std::uint64_t sectors = entry.archive_size != 0 ? entry.archive_size : entry.streaming_size;
    return detail::read_archive_range(archive_path, std::uint64_t{entry.offset_sectors} * core::kSectorSize,
                                      sectors * core::kSectorSize);
}

// ---- service ----

namespace {

AssetLoadCompletion failed_completion(AssetLoadKind kind, std::string message, std::string detail) {
    AssetLoadCompletion c;
    c.kind = kind;
    c.message = std::move(message);
    c.detail = std::move(detail);
    return c;
}

void copy_error(AssetLoadCompletion& c, const core::ErrorInfo& error) {
    c.message = error.message;
    c.detail = error.detail;
}

std::string file_name_utf8(const fs::path& path) { return platform::to_utf8(path.filename()); }

}  // namespace

AssetLoader::~AssetLoader() { join_worker(); }

void AssetLoader::join_worker() {
    if (worker.joinable()) worker.join();
}

std::vector<AssetLoadCompletion> AssetLoader::poll_completions() {
    std::vector<AssetLoadCompletion> out;
    std::lock_guard<std::mutex> lock(mutex);
    out.swap(completions);
    return out;
}

void AssetLoader::push_completion(AssetLoadCompletion completion) {
    std::lock_guard<std::mutex> lock(mutex);
    try {
        completions.push_back(std::move(completion));
    } catch (...) {
        // Out of memory: the completion is lost, but `busy` must still clear.
    }
    busy.store(false, std::memory_order_release);
}

template <typename MakeLoad>
void AssetLoader::start(AssetLoadKind kind, MakeLoad make_load) {
    if (busy.exchange(true)) return;  // a load runs: the request is dropped
    // The previous worker has queued its completion already; this waits for its last steps.
    join_worker();
    try {
        worker = std::thread(&AssetLoader::run_worker, this, kind, LoadFn(make_load()));
    } catch (const std::exception& e) {
        // No worker will clear `busy`: end the load here.
        push_completion(failed_completion(kind, "Failed to start background asset load.", e.what()));
    }
}

void AssetLoader::run_worker(AssetLoadKind kind, const LoadFn& load) {
    AssetLoadCompletion completion;
    completion.kind = kind;
    try {
        load(completion);
    } catch (const std::exception& e) {
        completion = failed_completion(kind, "Asset load failed unexpectedly.", e.what());
    } catch (...) {
        completion = failed_completion(kind, "Asset load failed unexpectedly.", "");
    }
    push_completion(std::move(completion));
}

// ---- dictionaries ----

namespace {

AssetLoadKind txd_kind(bool attach) { return static_cast<AssetLoadKind>(static_cast<std::uint8_t>(attach) + 1); }

SharedTxd share(core::rw::TxdDictionary&& dictionary) {
    return std::make_shared<const core::rw::TxdDictionary>(std::move(dictionary));
}

}  // namespace

core::Result<SharedTxd> AssetLoader::load_txd_from_file_sync(const fs::path& path) {
    core::Result<core::rw::TxdDictionary> parsed = core::rw::TxdParser::parse_file(path);
    if (!parsed.is_ok()) return core::Result<SharedTxd>::failure(*parsed.error);
    return core::Result<SharedTxd>::success(share(std::move(*parsed.value)));
}

void AssetLoader::start_load_txd_from_file(const fs::path& path, bool attach) {
    start(txd_kind(attach), [&] {
        return [path](AssetLoadCompletion& c) {
            core::Result<SharedTxd> loaded = load_txd_from_file_sync(path);
            if (!loaded.is_ok()) return copy_error(c, *loaded.error);
            c.success = true;
            c.message = "Loaded TXD: " + file_name_utf8(path);
            c.txd = std::move(*loaded.value);
        };
    });
}

// ---- models from files ----

namespace {

// The dictionary beside a model file: its stem followed by ".txd". The name is
// matched without regard to ASCII case, as on the file systems the game runs on;
// the exact spelling wins, else the first matching regular file in byte order.
std::optional<fs::path> find_sibling_txd(const fs::path& model_path) {
    fs::path name = model_path.stem();
    name += ".txd";
    const fs::path folder = model_path.parent_path();
    const fs::path exact = folder / name;
    std::error_code ec;
    if (fs::is_regular_file(exact, ec)) return exact;

    const std::string wanted = core::to_ascii_lower(name.native());
    std::optional<fs::path> best;
    fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path candidate = it->path().filename();
        if (core::to_ascii_lower(candidate.native()) != wanted) continue;
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec) || type_ec) continue;
        if (!best || candidate.native() < best->filename().native()) best = folder / candidate;
    }
    return best;
}

}  // namespace

core::Result<LoadedDffSession> AssetLoader::load_dff_from_file_sync(const fs::path& path,
                                                                   const std::vector<SharedTxd>& extra_txds) {
    using R = core::Result<LoadedDffSession>;
    core::Result<core::rw::DffModel> parsed = core::rw::DffParser::parse_file(path);
    if (!parsed.is_ok()) return R::failure(*parsed.error);

    LoadedDffSession loaded;
    loaded.model = std::move(*parsed.value);
    loaded.txds = extra_txds;
    if (const std::optional<fs::path> sibling = find_sibling_txd(path)) {
        core::Result<core::rw::TxdDictionary> txd = core::rw::TxdParser::parse_file(*sibling);
        if (txd.is_ok()) loaded.txds.push_back(share(std::move(*txd.value)));  // a broken sibling is skipped
    }
    resolve_dff_textures(loaded);
    return R::success(std::move(loaded));
}

void AssetLoader::start_load_dff_from_file(const fs::path& path) {
    start(AssetLoadKind::Dff, [&] {
        return [path](AssetLoadCompletion& c) {
            core::Result<LoadedDffSession> loaded = load_dff_from_file_sync(path);
            if (!loaded.is_ok()) return copy_error(c, *loaded.error);
            c.success = true;
            c.message = "Loaded DFF: " + file_name_utf8(path);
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
