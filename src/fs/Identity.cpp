/*
 * Gives this process's id on either system, and moves a FileHold's handle from one owner to
 * another, leaving the moved-from one at -1, which holds nothing.
 */
#include "fs/Identity.h"

#include <utility>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace zedireve::fs {

long this_process_id() {
#ifdef _WIN32
    return _getpid();
#else
    return ::getpid();
#endif
}

FileHold::FileHold(FileHold&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileHold& FileHold::operator=(FileHold&& other) noexcept {
    if (this != &other) {
        // Lets go of this one's own hold first, or its handle would be lost when overwritten.
        release();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

FileHold::~FileHold() { release(); }

}  // namespace zedireve::fs
