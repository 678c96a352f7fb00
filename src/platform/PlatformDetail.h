#pragma once
// Pieces shared between the platform sources and reached by their tests: the
// common ones and those of the system being built for.

#include "platform/PlatformCommon.h"

#ifdef _WIN32
#include "platform/windows/WindowsDetail.h"
#else
#include "platform/linux/LinuxDetail.h"
#endif
