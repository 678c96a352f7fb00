/*
 * Tests for LocalizationManager: loading a folder of locale JSON files into locales keyed by a
 * lower-case code, turning each bad file into a diagnostic, choosing a language with fallbacks to
 * LANG and English, looking keys up with logged misses, and filling placeholders. Each test writes
 * its files into a ScratchDir with write_text and locale_json, loads the folder, and then reads
 * the result back through codes and diagnostic_lines. A language can only be set after a load,
 * since set_language and current_language work on the locales the last load found. A failed load
 * also drops whatever an earlier load held.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/Localization.h"
#include "support/TestEnv.h"
#include "support/RawImgWriter.h"

namespace zedireve::app {
namespace {

namespace stdfs = std::filesystem;

// Binary mode writes the bytes as given (a BOM, NUL or 0xFF stays as is), and trunc makes a second
// write replace the file.
void write_text(const stdfs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// {"strings": {...}} with an optional "_meta" object text.
std::string locale_json(const std::string& strings, const std::string& meta = "") {
    // locale_json("{}", R"({"code": "x"})") gives {"_meta": {"code": "x"}, "strings": {}}, with
    // the "_meta" part left out when meta is empty.
    return "{" + (meta.empty() ? "" : "\"_meta\": " + meta + ", ") + "\"strings\": " + strings + "}";
}

std::vector<std::string> codes(LocalizationManager& m) {
    std::vector<std::string> out;
    // Keeps the order of available_locales, because the tests check that order.
    for (const LocaleMetadata& l : m.available_locales()) out.push_back(l.code);
    return out;
}

std::vector<std::string> diagnostic_lines(LocalizationManager& m) {
    std::vector<std::string> out;
    // Joins each diagnostic as "file | message", so one EXPECT_EQ checks both parts.
    for (const LocaleLoadDiagnostic& d : m.load_diagnostics()) out.push_back(d.file + " | " + d.message);
    return out;
}

TEST(Localization, LoadsTheLocaleFilesOfTheFolder) {
    test::ScratchDir dir;
    write_text(dir / "en.json", locale_json(R"({"common.ok": "OK", "common.cancel": "Cancel"})",
                                            R"({"code": "en", "native_name": "English", "english_name": "English"})"));
    // Without "_meta", the code is the file name lower-cased ("de"), and the ".JSON" extension is
    // still matched whatever its case.
    write_text(dir / "De.JSON", locale_json(R"({"common.ok": "Gut"})"));  // no "_meta": the file name gives the code
    // The "_meta" code is lower-cased to "pt-br", and the missing english_name later falls back to
    // that code.
    write_text(dir / "brazil.json", locale_json("{}", R"({"code": "PT-BR", "native_name": "Portugu\u00eas"})"));
    // A non-string code is ignored, so the file name gives "seven", while its english_name is
    // still read.
    write_text(dir / "Seven.json", locale_json("{}", R"({"code": 7, "english_name": "Number"})"));
    // An empty code also falls back to the file name, "blank".
    write_text(dir / "blank.json", locale_json("{}", R"({"code": ""})"));
    // A file named template is skipped whatever its case, so "tpl" never appears and no diagnostic
    // is raised.
    write_text(dir / "TEMPLATE.json", locale_json(R"({"common.ok": "?"})", R"({"code": "tpl"})"));
    write_text(dir / "notes.txt", locale_json("{}", R"({"code": "txt"})"));
    stdfs::create_directory(dir / "sub");
    // Only the folder itself is read: sub/fr.json loads only through the link below, under the
    // link's name.
    write_text(dir / "sub" / "fr.json", locale_json("{}"));
    stdfs::create_directory(dir / "folder.json");
    // A link to a file is loaded under the link's own name, "linked".
    stdfs::create_symlink(dir / "sub" / "fr.json", dir / "linked.json");
    // A dangling link, like the directory named folder.json, is passed over without any
    // diagnostic.
    stdfs::create_symlink(dir / "gone.json", dir / "dangling.json");

    LocalizationManager m;
    ASSERT_TRUE(m.load_from_directory(dir.path).is_ok());
    EXPECT_TRUE(m.load_diagnostics().empty());
    const std::vector<LocaleMetadata> locales = m.available_locales();
    // "en" comes first, and the other codes follow in alphabetical order.
    ASSERT_EQ(codes(m), (std::vector<std::string>{"en", "blank", "de", "linked", "pt-br", "seven"}));
    EXPECT_EQ(locales[0].native_name, "English");
    // With no names in "_meta", both names default to the code.
    EXPECT_EQ(locales[2].native_name, "de");
    EXPECT_EQ(locales[2].english_name, "de");
    EXPECT_EQ(locales[4].native_name, "Portugu\xC3\xAAs");
    EXPECT_EQ(locales[4].english_name, "pt-br");
    EXPECT_EQ(locales[5].english_name, "Number");

    EXPECT_EQ(m.current_language(), "en");
    EXPECT_TRUE(m.set_language("de"));
    EXPECT_EQ(m.tr("common.ok"), "Gut");
    // A key missing from the language in use is looked up in English.
    EXPECT_EQ(m.tr("common.cancel"), "Cancel");
}

TEST(Localization, SameCodeLaterFileReplacesTheEarlierWhole) {
    test::ScratchDir dir;
    write_text(dir / "a.json", locale_json(R"({"k.one": "a1", "k.two": "a2"})", R"({"code": "xx"})"));
    // Codes match whatever their case, and b.json comes after a.json, so its strings replace
    // a.json's whole and do not merge with them.
    write_text(dir / "b.json", locale_json(R"({"k.one": "b1"})", R"({"code": "XX"})"));
    LocalizationManager m;
    ASSERT_TRUE(m.load_from_directory(dir.path).is_ok());
    EXPECT_EQ(codes(m), std::vector<std::string>{"xx"});
    // The only locale left is the one put in use.
    EXPECT_EQ(m.current_language(), "xx");  // neither the language in use nor "en" is loaded
    EXPECT_EQ(m.tr("k.one"), "b1");
    // A key found nowhere is shown as the key in brackets.
    EXPECT_EQ(m.tr("k.two"), "[k.two]");
}

// Every problem is one diagnostic, in file name order; the good files still load.
TEST(Localization, BadFilesBecomeDiagnostics) {
    test::ScratchDir dir;
    // A top-level value that is not an object, or a "strings" that is not an object, gives the
    // same message.
    write_text(dir / "a_array.json", "[1, 2]");
    write_text(dir / "b_nostrings.json", R"({"_meta": {"code": "b"}})");
    write_text(dir / "c_badstrings.json", R"({"strings": ["x"]})");
    write_text(dir / "d_comma.json", R"({"strings": {"k": "v",}})");
    // A comment is not accepted, so the file fails to parse.
    write_text(dir / "e_comment.json", "// c\n" + locale_json("{}"));
    // A wrong "_meta" type throws a type_error, and the whole file is rejected.
    write_text(dir / "f_native.json", locale_json(R"({"k": "v"})", R"({"native_name": 5})"));
    // A NUL byte after the value too: the first value is read.
    write_text(dir / "g_trailing.json", locale_json(R"({"k.a": "g"})") + std::string(1, '\0') + " trailing text {");
    // Each non-string value is one diagnostic, in key order (k.b before k.n), while the string
    // values still load.
    write_text(dir / "h_mixed.json", locale_json(R"({"k.z": "z", "k.n": 1, "k.a": "a", "k.b": null})"));
    // A leading UTF-8 BOM is skipped.
    write_text(dir / "i_bom.json", "\xEF\xBB\xBF" + locale_json(R"({"k.a": "i"})"));
    // A byte that is not valid UTF-8 inside a string is a parse error.
    write_text(dir / "j_utf8.json", "{\"strings\": {\"k\": \"\xFF\"}}");

    LocalizationManager m;
    ASSERT_TRUE(m.load_from_directory(dir.path).is_ok());
    EXPECT_EQ(codes(m), (std::vector<std::string>{"g_trailing", "h_mixed", "i_bom"}));
    const std::vector<std::string> lines = diagnostic_lines(m);
    // There are nine diagnostics: one for each of the seven rejected files and two for h_mixed.
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0], "a_array.json | Missing top-level 'strings' object.");
    EXPECT_EQ(lines[1], "b_nostrings.json | Missing top-level 'strings' object.");
    EXPECT_EQ(lines[2], "c_badstrings.json | Missing top-level 'strings' object.");
    EXPECT_TRUE(lines[3].starts_with("d_comma.json | Invalid JSON: [json.exception.parse_error")) << lines[3];
    EXPECT_TRUE(lines[4].starts_with("e_comment.json | Invalid JSON: [json.exception.parse_error")) << lines[4];
    EXPECT_TRUE(lines[5].starts_with("f_native.json | Invalid JSON: [json.exception.type_error")) << lines[5];
    EXPECT_EQ(lines[6], "h_mixed.json | Non-string translation value for key: k.b");
    EXPECT_EQ(lines[7], "h_mixed.json | Non-string translation value for key: k.n");
    EXPECT_TRUE(lines[8].starts_with("j_utf8.json | Invalid JSON: [json.exception.parse_error")) << lines[8];
    EXPECT_TRUE(m.set_language("h_mixed"));
    EXPECT_EQ(m.tr("k.a"), "a");
    EXPECT_EQ(m.tr("k.z"), "z");
    EXPECT_EQ(m.tr("k.n"), "[k.n]");
}

TEST(Localization, FolderProblemsFail) {
    test::ScratchDir dir;
    write_text(dir / "en.json", locale_json(R"({"common.ok": "OK"})"));
    LocalizationManager m;
    ASSERT_TRUE(m.load_from_directory(dir.path).is_ok());

    // A missing folder, or a file in its place: one diagnostic, nothing loaded.
    write_text(dir / "file", "x");
    // A missing path and a regular file in its place fail the same way, and the earlier loaded
    // "en" is dropped.
    for (const stdfs::path& folder : {dir / "missing", dir / "file"}) {
        const auto r = m.load_from_directory(folder);
        ASSERT_FALSE(r.is_ok());
        EXPECT_EQ(r.error->message, "Locales directory does not exist.");
        EXPECT_EQ(r.error->detail, folder.string());
        EXPECT_EQ(diagnostic_lines(m), std::vector<std::string>{folder.string() + " | Locales directory does not exist."});
        EXPECT_TRUE(m.available_locales().empty());
        // After the failed load, even the English text loaded before is gone.
        EXPECT_EQ(m.tr("common.ok"), "[common.ok]");
    }

    // No usable file: the failure adds no diagnostic of its own.
    stdfs::create_directory(dir / "bad");
    // "{" cannot parse and gives the one diagnostic, while template.json is skipped without one.
    write_text(dir / "bad" / "x.json", "{");
    write_text(dir / "bad" / "template.json", locale_json("{}"));
    auto r = m.load_from_directory(dir / "bad");
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error->message, "No valid locale files could be loaded.");
    EXPECT_EQ(r.error->detail, (dir / "bad").string());
    ASSERT_EQ(m.load_diagnostics().size(), 1u);
    EXPECT_EQ(m.load_diagnostics()[0].file, "x.json");

    stdfs::create_directory(dir / "empty");
    r = m.load_from_directory(dir / "empty");
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error->message, "No valid locale files could be loaded.");
    // An empty folder fails, and the diagnostics of the previous load are cleared.
    EXPECT_TRUE(m.load_diagnostics().empty());
}

TEST(Localization, LanguageSelectionWithFallbacks) {
    test::ScratchDir dir;
    for (const char* code : {"en", "de", "pt"}) write_text(dir / (std::string(code) + ".json"), locale_json("{}"));
    LocalizationManager m;
    ASSERT_TRUE(m.load_from_directory(dir.path).is_ok());
    EXPECT_EQ(m.requested_language(), "auto");  // nothing asked yet

    test::EnvGuard env;
    // Clears the two variables that would take precedence over LANG, so each case's LANG alone
    // decides the system language.
    env.set("LC_ALL", nullptr);
    env.set("LC_MESSAGES", nullptr);
    struct Case {
        const char* code;
        const char* system;  // LANG
        bool met;
        const char* requested;
        const char* current;
    };
    // "DE" is lower-cased; "fr" fails and falls to "en"; "pt-BR" is met by its base "pt"; "p" is
    // no prefix match; "" and "AUTO" both mean "auto", which reads LANG and falls back to "en" for
    // fr_FR.
    const Case cases[] = {
        {"DE", "C", true, "de", "de"},
        {"fr", "C", false, "fr", "en"},
        {"pt-BR", "C", true, "pt-br", "pt"},
        {"p", "C", false, "p", "en"},
        {"en", "de_DE.UTF-8", true, "en", "en"},
        {"auto", "fr_FR.UTF-8", true, "auto", "en"},
        {"", "de_AT.UTF-8", true, "auto", "de"},
        {"AUTO", "pt_BR.UTF-8", true, "auto", "pt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        env.set("LANG", c.system);
        // The result tells whether the request was met; the request is stored even when it was not
        // met.
        EXPECT_EQ(m.set_language(c.code), c.met);
        EXPECT_EQ(m.requested_language(), c.requested);
        EXPECT_EQ(m.current_language(), c.current);
    }

    // A reload keeps the language in use while it is still there, else goes back to English.
    EXPECT_TRUE(m.set_language("de"));
    ASSERT_TRUE(m.load_from_directory(dir.path).is_ok());
    EXPECT_EQ(m.current_language(), "de");
    stdfs::remove(dir / "de.json");
    // With de.json removed, the reload goes back to "en" but keeps "de" as the requested language.
    ASSERT_TRUE(m.load_from_directory(dir.path).is_ok());
    EXPECT_EQ(m.current_language(), "en");
    EXPECT_EQ(m.requested_language(), "de");
}

TEST(Localization, LookupFallsBackAndLogsMisses) {
    test::ScratchDir dir;
    write_text(dir / "en.json", locale_json(R"({"common.ok": "OK", "common.cancel": "Cancel"})"));
    write_text(dir / "de.json", locale_json(R"({"common.ok": "Gut"})"));
    LocalizationManager m;
    // Set before the load, this table is used after the language in use and after English.
    m.set_builtin_fallback_strings({{"common.close", "Close"}, {"common.ok", "fallback"}});
    ASSERT_TRUE(m.load_from_directory(dir.path).is_ok());

    // English in use: a key only in the fallback table is no miss.
    EXPECT_EQ(m.tr("common.ok"), "OK");
    EXPECT_EQ(m.tr("common.close"), "Close");
    EXPECT_TRUE(m.missing_keys().empty());

    ASSERT_TRUE(m.set_language("de"));
    EXPECT_EQ(m.tr("common.ok"), "Gut");
    EXPECT_EQ(m.tr("common.cancel"), "Cancel");
    // For German, the text from English and the one from the fallback table are both logged as
    // misses below.
    EXPECT_EQ(m.tr("common.close"), "Close");
    const std::string& missing = m.tr("menu.nowhere");
    EXPECT_EQ(missing, "[menu.nowhere]");
    // A repeated miss returns a reference to the same stored "[key]" text, so references held by
    // callers stay valid.
    EXPECT_EQ(&m.tr("menu.nowhere"), &missing);  // one stored text, however often asked
    EXPECT_STREQ(m.tr_c("menu.nowhere"), "[menu.nowhere]");
    EXPECT_EQ(m.tr(""), "[]");
    // Each miss is logged once as "language:key" and sorted; the empty key logs as "de:".
    EXPECT_EQ(m.missing_keys(),
              (std::vector<std::string>{"de:", "de:common.cancel", "de:common.close", "de:menu.nowhere"}));

    // Clearing empties the miss log but keeps the stored bracket texts and the loaded locales; the
    // next lookup logs the miss again.
    m.clear_diagnostics();
    EXPECT_TRUE(m.missing_keys().empty());
    EXPECT_EQ(&m.tr("menu.nowhere"), &missing);
    EXPECT_EQ(m.missing_keys(), std::vector<std::string>{"de:menu.nowhere"});
    EXPECT_EQ(codes(m), (std::vector<std::string>{"en", "de"}));
}

TEST(Localization, PlaceholderSubstitution) {
    // "name" appears twice and the first entry is used, while the empty name fills "{}".
    const PlaceholderValues values = {{"name", "Ann"}, {"count", "{name}"}, {"name", "Bob"}, {"", "E"}};
    // Braces that do not enclose a known name stay as written, so "{{name}}" keeps its outer
    // braces; multi-byte UTF-8 passes through unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"{name} has {count}", "Ann has {name}"},  // first entry wins; values are not searched again
        {"{{name}}", "{Ann}"},
        {"{}", "E"},
        {"{other} {name", "{other} {name"},
        {"end {", "end {"},
        {"}{name}{", "}Ann{"},
        {"", ""},
        {"\xC3\xA9{name}\xC3\xA9", "\xC3\xA9" "Ann\xC3\xA9"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(LocalizationManager::substitute_placeholders(text, values), expected) << text;
    }
    // "{}" is left as it is when no empty name is given.
    EXPECT_EQ(LocalizationManager::substitute_placeholders("{}", {{"x", "1"}}), "{}");

    test::ScratchDir dir;
    write_text(dir / "en.json", locale_json(R"({"status.count": "{name}: {count} entries"})"));
    LocalizationManager m;
    ASSERT_TRUE(m.load_from_directory(dir.path).is_ok());
    // A placeholder with no value, here {count}, stays in the text.
    EXPECT_EQ(m.trf("status.count", {{"name", "gta3.img"}}), "gta3.img: {count} entries");
    // A missing key gives its bracketed form, and no substitution is done.
    EXPECT_EQ(m.trf("status.none", {{"name", "x"}}), "[status.none]");
}

}  // namespace
}  // namespace zedireve::app
