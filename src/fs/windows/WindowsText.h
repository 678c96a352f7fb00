#pragma once
// UTF-16 text as UTF-8 (Windows build only; defined in windows/Result.cpp).

#ifdef _WIN32
#include <string>
#include <string_view>

namespace zedireve::fs {

// Through the system, without strict mode: an unpaired surrogate becomes
// U+FFFD; an embedded NUL is converted like any other character. Empty text,
// or text the system refuses, gives empty text.
std::string wide_to_utf8(std::wstring_view text);

}  // namespace zedireve::fs
#endif
