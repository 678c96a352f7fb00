// What is the same on Linux and Windows: path text, asset lookup, temporary
// names and the background release of held files.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/WorkerPool.h"
#include "fs/FileOutput.h"
#include "fs/Identity.h"
#include "fs/Result.h"
#include "platform/Platform.h"
#include "platform/PlatformCommon.h"

namespace zedireve::platform {
namespace stdfs = std::filesystem;

namespace detail {

bool exists_quietly(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::exists(p, ec);
}

stdfs::path current_dir_or_empty() {
    std::error_code ec;
    stdfs::path dir = stdfs::current_path(ec);
    return ec ? stdfs::path() : dir;
}

stdfs::path resolve_asset_in(const stdfs::path& assets_dir, const std::string& relative) {
    std::string name = relative;
    for (char& c : name) {
        if (c == '\\') c = '/';
    }
    return assets_dir / from_utf8(name);
}

}  // namespace detail

std::string to_utf8(const stdfs::path& path) { return fs::path_to_utf8(path); }

std::string file_name_utf8(const stdfs::path& path) { return to_utf8(path.filename()); }

stdfs::path make_unique_temp_path(const stdfs::path& target, const std::string& suffix) {
    return fs::unique_temp_path(target, from_utf8(suffix));
}

bool is_absolute_path(const stdfs::path& path) {
#ifdef _WIN32
    if (path.native().starts_with(LR"(\\?\)")) return true;
#endif
    return path.is_absolute();
}

namespace {

// One worker for the whole process, made on first use and never joined: a
// hold still queued at exit is let go with the process.
struct Releaser {
    long owner = fs::this_process_id();  // a forked child has no worker of this one's
    core::WorkerPool* pool = new core::WorkerPool(1);
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t pending = 0;  // handed over, not yet let go
};

Releaser& releaser() {
    static Releaser* r = new Releaser;
    return *r;
}

}  // namespace

void release_in_background(fs::FileHold hold) {
    if (!hold.held()) return;
    Releaser& r = releaser();
    if (r.owner != fs::this_process_id()) return;  // let go here, as `hold` ends
    {
        std::lock_guard lock(r.mutex);
        ++r.pending;
    }
    r.pool->submit([&r, moved = std::make_shared<fs::FileHold>(std::move(hold))](std::size_t) {
        moved->release();
        std::lock_guard lock(r.mutex);
        if (--r.pending == 0) r.idle.notify_all();
    });
}

void wait_for_background_releases() {
    Releaser& r = releaser();
    std::unique_lock lock(r.mutex);
    r.idle.wait(lock, [&r] { return r.pending == 0; });
}

stdfs::path resolve_asset_path(const std::string& relative) {
    return detail::resolve_asset_in(get_system_paths().assets_dir, relative);
}

}  // namespace zedireve::platform
