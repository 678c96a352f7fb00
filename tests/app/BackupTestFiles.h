#pragma once
// Small file helpers for the backup store tests.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "app/BackupManager.h"
#include "fs/Identity.h"
#include "platform/Platform.h"
#include "support/Processes.h"

namespace zedireve::test {

// A second to make backups at (detail::BackupStepHooks::clock), whatever the
// clock says: 2026-12-15T09:00:00Z, the stamp "20261215_090000".
inline constexpr std::chrono::system_clock::time_point kBackupTime{std::chrono::seconds(1797325200)};

inline void write_text_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Names of everything directly in a folder; empty when it does not exist.
inline std::set<std::string> folder_names(const std::filesystem::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

#ifndef _WIN32
// A backup during which a program in a pid namespace of its own (a sandbox, a
// container: this process's id names nothing there) lists the backups, and
// so tidies the folder, once the copy is closed while the source is hashed
// again, before the index is locked.
struct BackupListedElsewhere {
    std::string skip_reason;                 // no such namespace here: nothing was done
    fs::Result<app::BackupRecord> backup;  // the backup's outcome
    // The lister's findings: 0 it saw the copy's temporary as a dead
    // process's and left it; 1 this process's id named a process there too;
    // 2 it found no temporary; 3 it removed the temporary; -1 it did not run.
    int lister = -1;
};

// The lister, in its namespace: args are the writer's process id, the
// temporary (may be empty) and the backup folder.
inline const Helper kListBackupsElsewhere("list-backups-elsewhere", [](const HelperArgs& args) {
    const std::filesystem::path temp = args.at(1);
    if (fs::process_running(std::stol(args.at(0)))) return 1;
    if (temp.empty() || !std::filesystem::exists(temp)) return 2;
    app::BackupManager(args.at(2)).list_backups({});
    return std::filesystem::exists(temp) ? 0 : 3;
});

inline BackupListedElsewhere back_up_while_listed_from_another_pid_namespace(const app::BackupManager& manager,
                                                                            const std::filesystem::path& source) {
    BackupListedElsewhere run;
    if (!run_in_new_pid_namespace("nothing", {}, run.skip_reason)) return run;
    app::detail::BackupStepHooks hooks;
    hooks.after_copy_closed = [&] {
        std::filesystem::path temp;
        for (const auto& entry : std::filesystem::directory_iterator(manager.backup_dir))
            if (entry.path().extension() == ".copytmp") temp = entry.path();
        const long writer = own_process_id();
        std::string why;
        run.lister = run_in_new_pid_namespace(
                         "list-backups-elsewhere",
                         {std::to_string(writer), temp.string(), manager.backup_dir.string()}, why)
                         .value_or(-1);
    };
    run.backup = app::detail::create_backup_with(manager, source, app::BackupKind::Manual, "", hooks);
    return run;
}
#endif

}  // namespace zedireve::test
