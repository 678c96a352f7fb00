/*
 * Checks the Linux text helpers. to_utf8 passes valid UTF-8 path bytes through and replaces each
 * invalid sequence with U+FFFD. from_utf8 and to_utf8 round-trip a path's bytes unchanged.
 * detect_system_language picks a two-letter language from LC_ALL, LC_MESSAGES and LANG.
 */
#include <gtest/gtest.h>

#include "support/TestEnv.h"
#include "platform/Platform.h"
#include "platform/linux/LinuxDetail.h"

namespace zedireve::platform {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Text, ToUtf8RepairsEachInvalidSequence) {
    struct Case { std::string bytes; std::string expected; };
    // A truncated sequence costs one replacement in all, while an overlong form, a surrogate or a
    // value above U+10FFFF costs one per byte: two for C0 AF, three for the three-byte surrogate,
    // four for F4 90 80 80.
    const Case cases[] = {
        {"", ""},
        {"models/a.img", "models/a.img"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xFF", kFffd},
        {"a\x80" "b", "a" + kFffd + "b"},
        {"\xC3", kFffd},                               // truncated two-byte sequence
        {"\xE2\x82" "x", kFffd + "x"},                 // truncated three-byte sequence: one U+FFFD
        {"x\xF0\x9F\x98", "x" + kFffd},                // truncated four-byte sequence at the end
        {"\xC0\xAF", kFffd + kFffd},                   // overlong form
        {"\xE0\x80\xAF", kFffd + kFffd + kFffd},       // overlong three-byte form
        {"\xED\xA0\x80", kFffd + kFffd + kFffd},       // surrogate
        {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
        {std::string("a\0b\xFE", 4), std::string("a\0b", 3) + kFffd},  // NUL kept
    };
    for (const Case& c : cases) {
        // The path is built from raw bytes, so no conversion happens before to_utf8 sees them.
        EXPECT_EQ(to_utf8(std::filesystem::path(c.bytes)), c.expected) << testing::PrintToString(c.bytes);
    }
}

TEST(Text, Utf8RoundTripKeepsBytesAndSeparators) {
    const std::string text = "/data/gta sa/mod\xC3\xBC\x6C" "e/\xE6\xA8\xA1\xE5\x9E\x8B.img";
    const std::filesystem::path p = from_utf8(text);
    // native() equal to text shows that from_utf8 keeps the bytes and separators unchanged on
    // Linux.
    EXPECT_EQ(p.native(), text);
    EXPECT_EQ(to_utf8(p), text);
    EXPECT_EQ(from_utf8(to_utf8(p)), p);
    EXPECT_EQ(from_utf8(""), std::filesystem::path());
}

TEST(Text, LanguageFromEnvironment) {
    struct Case { const char* lc_all; const char* lc_messages; const char* lang; std::string expected; };
    // The first non-empty variable of LC_ALL, LC_MESSAGES and LANG is used, and its first two
    // letters are lowercased. C, POSIX, C.UTF-8 and any value not starting with two letters (1de,
    // e_X, -de) give en. fil_PH gives fi, since only two letters are taken.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, "en"},
        {nullptr, nullptr, "de_DE.UTF-8", "de"},
        {"fr_FR.UTF-8", "it_IT", "de_DE", "fr"},     // LC_ALL first
        {"", "pt_BR", "de_DE", "pt"},                // empty values are skipped
        {nullptr, nullptr, "sv", "sv"},
        {nullptr, nullptr, "EN_GB", "en"},
        {nullptr, nullptr, "fil_PH", "fi"},
        {nullptr, nullptr, "C", "en"},
        {nullptr, nullptr, "POSIX", "en"},
        {nullptr, nullptr, "C.UTF-8", "en"},
        {nullptr, "C", "de_DE", "en"},               // LC_MESSAGES=C outranks LANG
        {nullptr, nullptr, "1de", "en"},
        {nullptr, nullptr, "e_X", "en"},
        {nullptr, nullptr, "-de", "en"},
    };
    for (const Case& c : cases) {
        test::EnvGuard env;
        env.set("LC_ALL", c.lc_all);
        env.set("LC_MESSAGES", c.lc_messages);
        env.set("LANG", c.lang);
        EXPECT_EQ(detect_system_language(), c.expected)
            << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_messages ? c.lc_messages : "-") << " "
            << (c.lang ? c.lang : "-");
    }
}

}  // namespace
}  // namespace zedireve::platform
