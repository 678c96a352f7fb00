/*
 * Tests UTF-16 to UTF-8 conversion in both directions, path conversion that keeps the native text
 * and separators, and the two-letter language code taken from a locale name. Malformed text is
 * replaced rather than rejected, and unusable locale names fall back to English.
 */
#include <gtest/gtest.h>

#include "fs/windows/WindowsText.h"
#include "platform/Platform.h"
#include "platform/windows/WindowsDetail.h"

namespace zedireve::platform {
namespace {

using detail::utf8_to_wide;

const std::string kFffd = "\xEF\xBF\xBD";

TEST(WinText, Utf16AndUtf8ConvertBothWays) {
    struct Case { std::wstring wide; std::string utf8; };
    const Case round_trips[] = {
        {L"", ""},
        {L"models/a.img", "models/a.img"},
        {L"caf\u00E9 \u20AC \U0001F600", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},  // surrogate pair
        {std::wstring(L"a\0b", 3), std::string("a\0b", 3)},                             // NUL kept
    };
    for (const Case& c : round_trips) {
        EXPECT_EQ(fs::wide_to_utf8(c.wide), c.utf8) << testing::PrintToString(c.utf8);
        EXPECT_EQ(utf8_to_wide(c.utf8), c.wide) << testing::PrintToString(c.utf8);
    }
    // Malformed input is not rejected: each bad piece becomes U+FFFD.
    EXPECT_EQ(utf8_to_wide("\xFF"), L"\uFFFD");
    EXPECT_EQ(utf8_to_wide("a\xC3"), L"a\uFFFD");
    // A surrogate without its partner counts as one bad unit, so it turns into exactly one
    // replacement character.
    EXPECT_EQ(fs::wide_to_utf8(std::wstring(1, wchar_t(0xD800))), kFffd);                      // lone high surrogate
    EXPECT_EQ(fs::wide_to_utf8(std::wstring{L'x', wchar_t(0xDC00), L'y'}), "x" + kFffd + "y");  // lone low surrogate
}

TEST(WinText, PathsKeepTheirNativeText) {
    const std::string text = "C:\\gta sa/mod\xC3\xBC" "le\\\xE6\xA8\xA1\xE5\x9E\x8B.img";
    const std::filesystem::path p = from_utf8(text);
    EXPECT_EQ(p.native(), L"C:\\gta sa/mod\u00FCle\\\u6A21\u578B.img");  // separators as given
    EXPECT_EQ(to_utf8(p), text);
    EXPECT_EQ(to_utf8(std::filesystem::path()), "");
    EXPECT_EQ(from_utf8(""), std::filesystem::path());
}

TEST(WinText, LanguageFromLocaleName) {
    // The first two characters are kept, lower-cased, only when both are letters, so fil becomes
    // fi. A digit, a hyphen in either of the first two places, a single letter or an empty name
    // gives en.
    const std::pair<std::wstring, std::string> cases[] = {
        {L"en-US", "en"}, {L"de", "de"}, {L"pt-BR", "pt"}, {L"fil-PH", "fi"}, {L"EN-GB", "en"},
        {L"1de", "en"},   {L"-de", "en"}, {L"e-X", "en"},  {L"e", "en"},         {L"", "en"},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(detail::language_from_locale_name(name), expected) << fs::wide_to_utf8(name);
    }
    const std::string system = detect_system_language();
    // The detected system language goes through the same rule, so it must be two lower-case
    // letters.
    ASSERT_EQ(system.size(), 2u);
    for (char c : system) EXPECT_TRUE(c >= 'a' && c <= 'z') << system;
}

}  // namespace
}  // namespace zedireve::platform
