#pragma once
// The text of a system error as the workbench shows it in failure details:
// "System error N: text" (its errno form), on Windows also a Win32 error.

#include <string>
#include <system_error>

namespace zedireve::fs {

// "System error N" for errno value N, then ": " and the system's text when it has one.
std::string system_error_text(int error_number);
// The same for an error code of the standard library: its errno form where it
// holds one (always on Linux), else "Win32 error N: " and its message;
// kNotRegularFileText for not_regular_file_error().
std::string system_error_text(const std::error_code& error);

// Why a file to be read was refused when it is no regular file (a pipe, a
// socket, a device): the one text of that refusal wherever it is told.
inline constexpr const char* kNotRegularFileText = "Not a regular file";
// That refusal as an error code, for readers that report one.
std::error_code not_regular_file_error();

}  // namespace zedireve::fs
