#pragma once
// The Windows API as the Windows forms include it (lean, without the
// min and max macros), and Win32 error codes as the errno values that the
// file classes keep (Windows build only; defined in windows/FileOutput.cpp).

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace zedireve::fs {

// ENOENT, EEXIST, EACCES, ENOSPC or EXDEV for the errors that have one; EIO otherwise.
int errno_for_win32_error(unsigned long error);

}  // namespace zedireve::fs
#endif
