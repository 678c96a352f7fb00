#pragma once
// Loading of DFF models and TXD dictionaries, on the calling thread or on one
// background worker per loader whose completions the user-interface thread polls.
//   records          TextureBindingInfo, LoadedDffSession, AssetLoadKind, AssetLoadCompletion
//   AssetLoader      start operations, completion queue, synchronous loads, byte readers
//   detail           the payload readers, reached by the tests

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/ArchiveDocument.h"
#include "app/BackgroundRunner.h"
#include "core/rw/DffParser.h"
#include "core/rw/TxdParser.h"
#include "fs/Result.h"

namespace zedireve::app {

// The binding of one texture name of a model.
struct TextureBindingInfo {
    std::string texture_name;                         // as the model spells it
    bool resolved = false;                            // a usable texture of that name was found
    std::string txd_name;                             // source name of the supplying dictionary; empty when unresolved
    const core::rw::TxdTexture* texture = nullptr;    // non-owning, points into one of the session's txds
};

// A loaded model with the dictionaries searched for its textures. Moved, never copied.
struct LoadedDffSession {
    core::rw::DffModel model;                                               // the parsed model
    std::vector<std::shared_ptr<const core::rw::TxdDictionary>> txds;       // search order
    std::unordered_map<std::string, TextureBindingInfo> texture_bindings;   // keyed by lower-case texture name
    std::vector<std::string> texture_warnings;                              // of the last resolution
    std::optional<std::filesystem::path> source_archive;                    // set only by entry loads

    LoadedDffSession() = default;
    LoadedDffSession(LoadedDffSession&&) = default;
    LoadedDffSession& operator=(LoadedDffSession&&) = default;
    LoadedDffSession(const LoadedDffSession&) = delete;
    LoadedDffSession& operator=(const LoadedDffSession&) = delete;
};

// Which workspace a completion is for.
enum class AssetLoadKind : std::uint8_t {
    Dff = 0,       // a model load
    Txd = 1,       // a dictionary for the texture browser
    ModelTxd = 2,  // a dictionary to attach to the shown model
};

// The result of one background load; moved, never copied.
// Its message: "Loaded DFF: name" or "Loaded TXD: name", or the failure's.
struct AssetLoadCompletion : TaskStatus {
    AssetLoadKind kind = AssetLoadKind::Dff;               // fixed when the worker begins
    std::optional<LoadedDffSession> session;               // successful model loads only
    std::shared_ptr<const core::rw::TxdDictionary> txd;    // successful dictionary loads only
};

// No payload larger than this is read into memory.
inline constexpr std::uint64_t kMaxAssetPayloadBytes = 268435456;  // 256 MiB

using SharedTxd = std::shared_ptr<const core::rw::TxdDictionary>;
using AssetBytes = std::vector<std::uint8_t>;

// One loader per workspace. At most one background load runs at a time; a start
// while it runs is dropped. Every accepted load ends with exactly one completion,
// queued by the worker, which clears busy only after queuing it. There is no
// cancellation: destroying the loader waits for a running load.
class AssetLoader final {
public:
    AssetLoader();
    AssetLoader(const AssetLoader&) = delete;
    AssetLoader& operator=(const AssetLoader&) = delete;

    // Background loads (user-interface thread). The worker gets copies only.
    void start_load_dff_from_file(const std::filesystem::path& path);
    void start_load_txd_from_file(const std::filesystem::path& path, bool attach);
    // Document starts do nothing for a missing or deleted entry.
    void start_load_txd_from_document(const ArchiveDocument& document, std::uint64_t entry_id, bool attach);
    void start_load_dff_from_document(const ArchiveDocument& document, std::uint64_t entry_id);

    // Every queued completion, oldest first; the queue is left empty.
    std::vector<AssetLoadCompletion> poll_completions();
    void join_worker();
    // A background load runs; once false after a load, its completion is queued.
    bool is_busy() const { return runner.is_busy(); }

    // Synchronous loads; they use neither busy nor the queue.
    static fs::Result<SharedTxd> load_txd_from_file_sync(const std::filesystem::path& path);
    static fs::Result<LoadedDffSession> load_dff_from_file_sync(const std::filesystem::path& path,
                                                                  const std::vector<SharedTxd>& extra_txds = {});
    // Document forms run on the thread that owns the document.
    static fs::Result<SharedTxd> load_txd_from_document_sync(const ArchiveDocument& document,
                                                               std::uint64_t entry_id);
    static fs::Result<LoadedDffSession> load_dff_from_document_sync(const ArchiveDocument& document,
                                                                      std::uint64_t entry_id,
                                                                      const std::vector<SharedTxd>& extra_txds = {});

    // Binds each texture name of the model to the first usable texture of `txds`.
    static void resolve_dff_textures(LoadedDffSession& loaded);

    // Current bytes of a live entry: its staged file whole, else its range of
    // the archive, which fails with kArchiveChangedMessage unless the archive
    // is still the file the document read. Every entry load reads this way.
    static fs::Result<AssetBytes> read_document_entry_bytes(const ArchiveDocument& document,
                                                              std::uint64_t entry_id);
    // Bytes of the first entry of an IMG file whose name matches without regard to ASCII case.
    static fs::Result<AssetBytes> read_archive_entry_by_name(const std::filesystem::path& archive_path,
                                                               std::string_view name);

private:
    friend struct detail::RunnerAccess;
    // Fills the completion of a load; runs on the worker.
    using LoadFn = std::function<void(AssetLoadCompletion&)>;
    // The runner's start gate (a request while a load runs is dropped), then
    // the worker's copies built by make_load() and the load on a new thread.
    template <typename MakeLoad>
    void start(AssetLoadKind kind, MakeLoad make_load);

    // Busy flag, completion queue and worker; a load that throws ends as a
    // failed completion. Last: a running load is joined before anything goes.
    BackgroundRunner<AssetLoadCompletion> runner;
};
ZEDIREVE_RUNNER_IS_LAST(AssetLoader);

namespace detail {
// Exactly `size` bytes of the file at byte `offset` (fs::RangeReader).
fs::Result<AssetBytes> read_archive_range(const std::filesystem::path& path, std::uint64_t offset,
                                            std::uint64_t size);
// The whole file, at most 256 MiB (fs::read_whole_file); anything but a
// regular file fails as "Failed to stat file." without being opened.
fs::Result<AssetBytes> read_file_bytes_limited(const std::filesystem::path& path);
}  // namespace detail

}  // namespace zedireve::app
