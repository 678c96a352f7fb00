// Memory advice: large pages need the "Lock pages in memory" privilege on
// Windows, so the advice is not given.

#include "platform/Platform.h"

namespace zedireve::platform {

void prefer_large_pages(void*, std::size_t) {}

}  // namespace zedireve::platform
