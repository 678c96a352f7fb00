#pragma once
// The text of a system error as the workbench shows it in failure details:
// "System error N: text" (its errno form), on Windows also a Win32 error.

#include <string>
#include <system_error>

namespace zedireve::core {

// "System error N" for errno value N, then ": " and the system's text when it has one.
std::string system_error_text(int error_number);
// The same for an error code of the standard library: its errno form where it
// holds one (always on Linux), else "Win32 error N: " and its message.
std::string system_error_text(const std::error_code& error);

}  // namespace zedireve::core
