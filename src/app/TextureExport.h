#pragma once
// Export of a texture dictionary's textures as image files, on one background
// worker whose progress and completion the user-interface thread polls.
//   records               TextureExportItem, TextureExportOutcome, progress, completion
//   ExportPathClaims      the paths one export has taken, without regard to case
//   run_texture_export    the writes themselves, several encoded at once
//   TextureExportService  one export at a time on a worker, with cancel

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/BackgroundRunner.h"
#include "core/Progress.h"
#include "core/rw/ImageExporter.h"
#include "core/rw/TxdParser.h"

namespace zedireve::app {

// One texture of an export, in dictionary order.
struct TextureExportItem {
    std::size_t texture_index = 0;  // into the dictionary's textures
    std::string file_name;          // name (or texture_<i>) + extension, before the path check
    std::size_t level = 0;          // decoded level written
    bool writable = false;          // false: no decoded level; `failure` is counted instead
    std::string failure;            // name (or texture_<i>) + ": " + unsupported reason, when not writable
};

// Paths one export has taken, compared as any disk may join them.
struct ExportPathClaims {
    std::unordered_set<std::string> taken;  // fs::wide_fold_key of each path

    // `path`, or when an earlier file of this export has it, the first free
    // "<stem>_2<ext>", "<stem>_3<ext>", ... beside it.
    std::filesystem::path resolve(const std::filesystem::path& path) const;
    void claim(const std::filesystem::path& path);
};

struct TextureExportOutcome {
    std::size_t exported = 0;                  // files written
    std::size_t failed = 0;                    // textures not written
    std::size_t skipped = 0;                   // textures a cancel left out
    bool canceled = false;                     // a cancel stopped the export
    std::string last_failure;                  // text of the last failure in plan order (an exporter's
                                               // failure: message, then its detail in brackets); empty when none
    std::vector<std::filesystem::path> files;  // written, in plan order
};

// Writes the plan's items into `folder`; a failure is counted and the rest go
// on. Each path is taken when its item is planned, so the files are the same
// whatever the worker count (empty: core::default_worker_count()). Progress
// and cancel follow core/Progress.h, before each item; every file is written
// whole through a temporary file, so a cancel leaves no partial one.
TextureExportOutcome run_texture_export(const core::rw::TxdDictionary& dictionary,
                                        const std::vector<TextureExportItem>& plan,
                                        const std::filesystem::path& folder, core::rw::ImageExportFormat format,
                                        const core::ProgressCallback& progress = {},
                                        const std::atomic<bool>* cancel_flag = nullptr,
                                        std::optional<std::size_t> workers = std::nullopt);

// The one result of an export; moved out by poll_completion. It succeeds
// when the export ran to its end or to a cancel; message and detail tell only
// a failure of the worker itself.
struct TextureExportCompletion : TaskStatus {
    TextureExportOutcome outcome;  // on success
    std::string extension;         // ".png", ".tga" or ".bmp"
};

// Its progress: items begun (done) of items planned (total), and the file
// name of the item last begun (detail); no title. The export reads the
// cancel flag before each item. Destroying the service cancels a running
// export and joins it; its completion is dropped.
class TextureExportService final : public SingleTaskService<TextureExportService, TextureExportCompletion> {
public:
    TextureExportService();

    // Starts writing the plan's textures of `dictionary` into `folder`; false,
    // and nothing happens, while an export runs.
    bool start_export(std::shared_ptr<const core::rw::TxdDictionary> dictionary,
                      std::vector<TextureExportItem> plan, std::filesystem::path folder,
                      core::rw::ImageExportFormat format);

private:
    friend SingleTaskService;
    friend struct detail::RunnerAccess;

    // Last: stops the export before anything it uses goes away.
    BackgroundRunner<TextureExportCompletion> runner;
};
ZEDIREVE_RUNNER_IS_LAST(TextureExportService);

}  // namespace zedireve::app
