#pragma once
// The lock file that every writer of a file shares, whoever asks and by
// whatever spelling, and where it lives. It depends on the file alone: not
// on who asks, on the top folder of the file's disk, nor on another mount.
//
//   ids decide (not FUSE; always on Windows): beside the file, in its folder
//      under any spelling (one folder, one node); the key is the wide_fold of
//      the file name (a short 8.3 alias as the long name it stands for, where
//      the file exists).
//   through FUSE, where a lock belongs to the node of one exact spelling and
//      the disk's own folders may take no new file: off that disk, in the
//      system's lock folder (system_lock_folder); the key is the wide_fold of
//      the file's key (PathFacts: the disk's device, the root within it of the
//      mount the path goes through, then the names below the mount point as
//      the folders list them, a short alias as its long name), so the disk,
//      every spelling and every kernel bind mount of a folder on it meet
//      there. A FUSE layer over a folder (bindfs) is a device of its own, with
//      locks of its own.
// Its name is "<readable>~<digest>.zedireve-lock": up to 32 bytes of the
// folded name for a person to read, then 32 hexadecimal digits of the
// SHA-256 of the key, so that any name the disk takes can be locked. Two
// files whose names fold alike share a lock, and only wait for each other.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zedireve::fs {

std::filesystem::path lock_file_path(const std::filesystem::path& file);

// Whether `file_name` has the form lock_file_path gives, and nothing else does.
bool is_lock_file_name(const std::filesystem::path& file_name);
// That name, for a file whose folded name is `folded_name` and whose lock
// key is `key` (both systems' lock_file_path).
std::string lock_file_name(std::string_view folded_name, std::string_view key);

#ifndef _WIN32
// The folder where locks of files on FUSE disks live: /run/lock, else
// /dev/shm, else /tmp, the first that is a shared folder; empty when none is.
std::filesystem::path system_lock_folder();
// Whether `folder` is a folder every user may write and only a file's owner
// may remove it from (sticky, and writable and searchable by others).
bool is_shared_folder(const std::filesystem::path& folder);
#endif

}  // namespace zedireve::fs
