// Texture export: paths planned in item order, images encoded and written on
// the core's workers, progress and cancel on the export's own thread.
//   run_texture_export -> plan paths -> release items in order (cancel, progress) -> count
//   start_export -> worker thread -> run_texture_export -> finish (completion, then busy off)

#include "app/TextureExport.h"

#include <utility>

#include "core/ImgFilename.h"
#include "core/WorkerPool.h"
#include "fs/NameCase.h"
#include "platform/Platform.h"

namespace zedireve::app {
namespace stdfs = std::filesystem;

namespace {

// Names that one export writes stay apart wherever some disk may join them
// (fs::wide_fold, as the extraction orders its names), whatever the folder
// is: copied to such a disk, the export keeps every file.
std::string claim_key(const stdfs::path& path) { return fs::wide_fold_key(path); }

// An item's target, or the text of why it has none.
struct PlannedWrite {
    std::optional<stdfs::path> path;  // empty: the item fails with `failure`
    std::string failure;
};

std::vector<PlannedWrite> plan_writes(const std::vector<TextureExportItem>& plan, const stdfs::path& folder) {
    std::vector<PlannedWrite> writes(plan.size());
    ExportPathClaims claims;
    for (std::size_t k = 0; k < plan.size(); ++k) {
        const TextureExportItem& item = plan[k];
        if (!item.writable) {
            writes[k].failure = item.failure;
            continue;
        }
        const fs::Result<stdfs::path> safe = core::build_safe_export_path(folder, item.file_name, true);
        if (!safe.is_ok()) {
            writes[k].failure = safe.error->message;
            continue;
        }
        writes[k].path = claims.resolve(*safe.value);
        claims.claim(*writes[k].path);
    }
    return writes;
}

}  // namespace

stdfs::path ExportPathClaims::resolve(const stdfs::path& path) const {
    if (!taken.contains(claim_key(path))) return path;
    const std::string file_name = platform::to_utf8(path.filename());
    const core::NameParts parts = core::split_extension(file_name);
    for (std::size_t n = 2;; ++n) {
        stdfs::path candidate =
            path.parent_path() / platform::from_utf8(core::numbered_name(parts.stem, parts.extension, n));
        if (!taken.contains(claim_key(candidate))) return candidate;
    }
}

void ExportPathClaims::claim(const stdfs::path& path) { taken.insert(claim_key(path)); }

TextureExportOutcome run_texture_export(const core::rw::TxdDictionary& dictionary,
                                        const std::vector<TextureExportItem>& plan, const stdfs::path& folder,
                                        core::rw::ImageExportFormat format, const core::ProgressCallback& progress,
                                        const std::atomic<bool>* cancel_flag, std::optional<std::size_t> workers) {
    const std::vector<PlannedWrite> writes = plan_writes(plan, folder);
    std::vector<std::optional<fs::Result<void>>> written(plan.size());
    core::WorkerPool pool(core::resolve_worker_count(workers));
    core::OrderedJobs jobs(&pool, plan.size(), pool.size(), [&](std::size_t k, std::size_t) {
        if (!writes[k].path) return;
        const core::rw::TxdTexture& texture = dictionary.textures[plan[k].texture_index];
        written[k] = core::rw::ImageExporter::export_mip_to_file(texture.mips[plan[k].level], *writes[k].path, format);
    });

    TextureExportOutcome outcome;
    std::size_t reached = 0;  // items let go before a cancel
    for (; reached < plan.size(); ++reached) {
        if (fs::cancel_requested(cancel_flag)) {
            outcome.canceled = true;
            break;
        }
        if (progress) progress(reached + 1, plan.size(), plan[reached].file_name);
        jobs.release(reached);
    }
    jobs.finish();

    const auto fail = [&](std::string text) {
        ++outcome.failed;
        outcome.last_failure = std::move(text);
    };
    for (std::size_t k = 0; k < reached; ++k) {
        if (!writes[k].path) {
            fail(writes[k].failure);
        } else if (written[k] && !written[k]->is_ok()) {
            // The exporter's message, and in brackets its detail: the path and the system's reason.
            const fs::ErrorInfo& error = *written[k]->error;
            fail(error.detail.empty() ? error.message : error.message + " (" + error.detail + ")");
        } else if (written[k]) {
            ++outcome.exported;
            outcome.files.push_back(*writes[k].path);
        }
    }
    outcome.skipped = plan.size() - reached;
    return outcome;
}

TextureExportService::TextureExportService()
    : runner(fail_status<TextureExportCompletion>("Failed to start texture export worker.",
                                                  "Texture export failed unexpectedly.")) {}

bool TextureExportService::start_export(std::shared_ptr<const core::rw::TxdDictionary> dictionary,
                                        std::vector<TextureExportItem> plan, stdfs::path folder,
                                        core::rw::ImageExportFormat format) {
    if (!dictionary) return false;
    TextureExportCompletion blank;
    blank.extension = core::rw::image_export_extension(format);
    return runner.start(std::move(blank), [&]() {
        runner.drop_waiting();
        runner.report("", "", 0, plan.size());
        return [this, dictionary = std::move(dictionary), plan = std::move(plan), folder = std::move(folder),
                format]() {
            TextureExportCompletion c;
            c.extension = core::rw::image_export_extension(format);
            c.outcome =
                run_texture_export(*dictionary, plan, folder, format, runner.reporter(""), runner.cancel_flag());
            c.success = true;
            return c;
        };
    });
}

}  // namespace zedireve::app
