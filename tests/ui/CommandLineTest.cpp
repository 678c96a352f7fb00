// The command-line reader: every rule as one table of argument lists. The
// arguments are UTF-8 text (on Windows the wide command line converted,
// platform::command_line_utf8_arguments); a path option names the file that
// text spells, UTF-16 on Windows.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/CommandLine.h"

namespace zedireve::ui {
namespace {

namespace stdfs = std::filesystem;

// Tests parse_launch_options by running each argument list of one table and comparing the whole
// result with an expected AppLaunchOptions. parse builds a C-style argv with a program name first
// and a null terminator last, the way a real main receives it. utf8_path and with_open build the
// expected paths straight from UTF-8, apart from the parser, so both conversions must agree.
// Platform branches then inspect the native path: UTF-16 units on Windows, including a surrogate
// pair, and the unchanged bytes elsewhere, even when they are not UTF-8. A last test passes a zero
// count with a null vector.
AppLaunchOptions parse(const std::vector<std::string>& args) {
    // The program name sits at index 0 like in a real argv. The pointers stay valid because args
    // outlives the call.
    std::vector<const char*> argv{"zedireve"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    // The null terminator is not counted in the argument count passed below.
    argv.push_back(nullptr);
    return parse_launch_options(static_cast<int>(argv.size() - 1), argv.data());
}

// The file a UTF-8 text names, built apart from the code under test.
stdfs::path utf8_path(const std::string& text) { return stdfs::path(std::u8string(text.begin(), text.end())); }

// The expected result with only open_path set, converted through utf8_path.
AppLaunchOptions with_open(const std::string& path) {
    AppLaunchOptions o;
    o.open_path = utf8_path(path);
    return o;
}

TEST(CommandLine, ReadsEveryRuleOfTheTable) {
    // Expected result of the "every option" row; the language text is kept exactly as given,
    // letter case included.
    AppLaunchOptions all;
    all.open_path = stdfs::path("a.img");
    all.dff_path = stdfs::path("m.dff");
    all.txd_path = stdfs::path("t.txd");
    all.settings_file = stdfs::path("s.json");
    all.language = "PT-br";
    all.save_language = true;
    all.smoke_test = true;
    all.smoke_test_out = stdfs::path("r.json");

    // --dff takes the next argument "--txd" as its value, so "file.txd" is left as a bare path.
    AppLaunchOptions dff_takes_option_name = with_open("file.txd");
    dff_takes_option_name.dff_path = stdfs::path("--txd");
    AppLaunchOptions lang_twice;
    lang_twice.language = "fr";
    AppLaunchOptions empty_values;
    // An empty value still engages open_path with an empty path. This is unlike an empty bare
    // argument, which is skipped and leaves open_path unset.
    empty_values.open_path = stdfs::path();
    empty_values.language = "";
    AppLaunchOptions save_alone;
    save_alone.save_language = true;
    AppLaunchOptions dash_value;
    dash_value.settings_file = stdfs::path("-x");
    const std::string accented = "D:\\\xC3\xA9t\xC3\xA9\\caf\xC3\xA9.img";  // D:\été\café.img
    const std::string beyond_bmp = "\xF0\x9F\x98\x80.img";  // U+1F600: two UTF-16 units

    struct Case {
        const char* name;
        std::vector<std::string> args;
        AppLaunchOptions expected;
    };
    // Each expected value is a whole struct, so a field the parser sets by mistake fails the row
    // as well.
    const Case cases[] = {
        {"no arguments", {}, {}},
        {"one bare path", {"a.img"}, with_open("a.img")},
        {"two bare paths: the first", {"a.img", "b.img"}, with_open("a.img")},
        {"--open replaces an earlier bare path", {"a.img", "--open", "b.img"}, with_open("b.img")},
        {"a bare path after --open is ignored", {"--open", "b.img", "a.img"}, with_open("b.img")},
        {"--open without value", {"--open"}, {}},
        {"--lang without value", {"--lang"}, {}},
        {"--lang twice keeps the last", {"--lang", "de", "--lang", "fr"}, lang_twice},
        {"a value is taken whatever it holds", {"--dff", "--txd", "file.txd"}, dff_takes_option_name},
        {"value beginning with a dash", {"--settings-file", "-x"}, dash_value},
        {"other letter case is ignored", {"--OPEN", "a.img"}, with_open("a.img")},
        {"joined with '=' is ignored", {"--open=b.img", "a.img"}, with_open("a.img")},
        {"single dash and unknown options", {"-o", "-", "--frobnicate", "a.img"}, with_open("a.img")},
        {"empty argument skipped", {"", "a.img"}, with_open("a.img")},
        {"empty values still set their fields", {"--open", "", "--lang", ""}, empty_values},
        {"--save-lang alone", {"--save-lang"}, save_alone},
        {"accented letters", {"--open", accented}, with_open(accented)},
        {"a character beyond the BMP", {beyond_bmp}, with_open(beyond_bmp)},
        {"every option",
         {"--dff", "m.dff", "--txd", "t.txd", "--settings-file", "s.json", "--lang", "PT-br", "--save-lang",
          "--smoke-test", "--smoke-test-out", "r.json", "a.img"},
         all},
    };
    for (const Case& c : cases) {
        const AppLaunchOptions got = parse(c.args);
        // Compared with == inside EXPECT_TRUE, so a failure reports only the row name, not the
        // field values.
        EXPECT_TRUE(got == c.expected) << c.name;
    }
#ifdef _WIN32
    // On Windows the native path is wide; each é becomes the single UTF-16 unit U+00E9.
    EXPECT_EQ(parse({accented}).open_path->native(), L"D:\\\u00E9t\u00E9\\caf\u00E9.img");
    // U+1F600 needs two UTF-16 units, the surrogate pair D83D DE00, so a conversion that handled
    // only single units would fail here.
    EXPECT_EQ(parse({beyond_bmp}).open_path->native(), L"\xD83D\xDE00.img");
#else
    // Elsewhere the native path holds the argument's bytes unchanged.
    EXPECT_EQ(parse({accented}).open_path->native(), accented);
    // Bytes that are not UTF-8 name a file all the same.
    const std::string latin1 = "caf\xE9.img";
    // Compared with the same bytes, so the lone 0xE9 byte was neither converted nor replaced.
    EXPECT_EQ(parse({latin1}).open_path->native(), latin1);
#endif
}

TEST(CommandLine, NoVectorGivesDefaults) {
    // A zero count with a null vector must give the defaults without reading the vector.
    EXPECT_TRUE(parse_launch_options(0, nullptr) == AppLaunchOptions{});
}

}  // namespace
}  // namespace zedireve::ui
