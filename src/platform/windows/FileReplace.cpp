#include "platform/Platform.h"

namespace zedireve::platform {

// Windows has no file-size signal.
void ignore_file_size_signal() {}

}  // namespace zedireve::platform
