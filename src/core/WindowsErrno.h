#pragma once
// Win32 error codes as the errno values that the core's file classes keep
// (Windows build only; defined in FileOutputWindows.cpp).

#ifdef _WIN32
namespace zedireve::core {

// ENOENT, EEXIST, EACCES, ENOSPC or EXDEV for the errors that have one; EIO otherwise.
int errno_for_win32_error(unsigned long error);

}  // namespace zedireve::core
#endif
