#pragma once
// Fixtures for the batch processor tests: small archives and item executors
// that hold their items until the test lets them go.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/BatchProcessor.h"
#include "support/BackgroundTasks.h"
#include "support/RawImgWriter.h"

namespace zedireve::test {

// A sound VER2 archive whose entries hold one sector each, in the order given.
inline void write_small_archive(const std::filesystem::path& path, const std::vector<std::string>& names,
                                std::uint8_t seed = 1) {
    RawImg img;
    const auto first_sector = static_cast<std::uint32_t>((8 + 32 * names.size() + kRawSector - 1) / kRawSector);
    for (std::size_t i = 0; i < names.size(); ++i) {
        img.entry(names[i], first_sector + static_cast<std::uint32_t>(i),
                  pattern_bytes(kRawSector, static_cast<std::uint8_t>(seed + i)));
    }
    write_raw_img(path, img);
}

// n small archives a0.img, a1.img, ... in `folder`, each with its own payload bytes.
inline std::vector<std::filesystem::path> write_archives(const std::filesystem::path& folder, std::size_t n,
                                                         const std::vector<std::string>& names = {"a.dff"}) {
    std::vector<std::filesystem::path> paths;
    for (std::size_t i = 0; i < n; ++i) {
        paths.push_back(folder / ("a" + std::to_string(i) + ".img"));
        write_small_archive(paths.back(), names, static_cast<std::uint8_t>(i));
    }
    return paths;
}

// A one-way door: items wait at it until the test opens it.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    // Waits until opened or the cancel flag reads true; false on the minute's limit.
    bool wait(const std::atomic<bool>* cancel = nullptr) {
        // The cancel flag wakes nobody, so look at it every millisecond.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::unique_lock<std::mutex> lock(mutex_);
        while (!open_ && !(cancel != nullptr && cancel->load())) {
            if (std::chrono::steady_clock::now() > end) return false;
            cv_.wait_for(lock, std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

inline app::BatchItemResult succeeded_item(const std::filesystem::path& archive, std::string summary = "done") {
    app::BatchItemResult item;
    item.archive = archive;
    item.status = app::BatchItemStatus::Succeeded;
    item.summary = std::move(summary);
    return item;
}

}  // namespace zedireve::test
