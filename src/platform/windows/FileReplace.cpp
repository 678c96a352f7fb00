#include "platform/Platform.h"

namespace zedireve::platform {

// Windows has no file-size signal.
void ignore_file_size_signal() {}

// The C runtime's limit of descriptors is fixed (8192).
void raise_open_file_limit() {}

}  // namespace zedireve::platform
