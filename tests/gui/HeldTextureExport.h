#pragma once
// A texture export run on the exporter's own worker and held in its second
// item's progress until the test lets it go, so that frames can be drawn while
// it runs. Header only.

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <string_view>
#include <vector>

#include "app/TextureExport.h"

namespace zedireve::test {

// False when the exporter was busy.
inline bool start_held_export(app::TextureExportService& exporter,
                              std::shared_ptr<const core::rw::TxdDictionary> dictionary,
                              std::vector<app::TextureExportItem> plan, std::filesystem::path out,
                              std::shared_future<void> released) {
    auto& runner = app::detail::RunnerAccess::of(exporter);
    return runner.start(app::TextureExportCompletion{}, [&]() {
        return [&runner, dictionary, plan = std::move(plan), out = std::move(out), released]() {
            app::TextureExportCompletion c;
            c.success = true;
            c.extension = ".png";
            c.outcome = app::run_texture_export(
                *dictionary, plan, out, core::rw::ImageExportFormat::Png,
                [released](std::uint64_t current, std::uint64_t, std::string_view) {
                    if (current == 2) released.wait();
                },
                runner.cancel_flag());
            return c;
        };
    });
}

}  // namespace zedireve::test
