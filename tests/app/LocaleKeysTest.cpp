// Every localization key written in the sources has an English text.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/Localization.h"
#include "support/SourceDir.h"

namespace zedireve::app {
namespace {

namespace stdfs = std::filesystem;

// String literals that are whole keys: lower-case ASCII words joined by dots,
// the first one a key family. File names such as "compare.json" are left out.
bool is_key(std::string_view text) {
    // The first word must be one of these families, so a literal shaped like a key, such as
    // "menux.open", is still rejected.
    static const std::set<std::string_view> families = {
        "app",    "menu",  "toolbar",  "explorer",  "inspector", "modal", "toast",   "dialog", "status",
        "sidebar", "empty", "category", "workspace", "dff",       "txd",   "compare", "batch",  "common"};
    // A family word followed by a file extension, as in "compare.json" or "batch.txt", names a
    // file and not a key.
    static const std::set<std::string_view> file_extensions = {"json", "txt", "tmp", "log", "img", "ini", "bak", "exe"};
    std::vector<std::string_view> words;
    std::size_t start = 0;
    // Splits at each dot: "menu." gives an empty last word and "menu" gives one word, and both are
    // rejected below.
    for (std::size_t dot; (dot = text.find('.', start)) != std::string_view::npos; start = dot + 1) {
        words.push_back(text.substr(start, dot - start));
    }
    words.push_back(text.substr(start));
    for (std::string_view word : words) {
        if (word.empty()) return false;
        for (char c : word) {
            // Only lower-case ASCII letters, digits and underscores are allowed, so one capital,
            // as in "menu.File", rejects the whole literal.
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
        }
    }
    return words.size() >= 2 && families.contains(words.front()) && !file_extensions.contains(words.back());
}

std::set<std::string> keys_in(const std::string& source) {
    std::set<std::string> keys;
    // Each quote starts a candidate, so the text between one literal's closing quote and the next
    // literal's opening quote is also tested; it only counts if it is itself key-shaped.
    for (std::size_t open = source.find('"'); open != std::string::npos; open = source.find('"', open + 1)) {
        const std::size_t close = source.find('"', open + 1);
        // A quote with no partner ends the scan instead of taking the rest of the file.
        if (close == std::string::npos) break;
        const std::string_view literal = std::string_view(source).substr(open + 1, close - open - 1);
        if (is_key(literal)) keys.emplace(literal);
    }
    return keys;
}

TEST(LocaleKeys, ScannerFindsKeysAndNothingElse) {
    const std::pair<const char*, std::set<std::string>> cases[] = {
        {R"(tr("menu.file.open"); trf("toast.drop_need_img", {}))", {"menu.file.open", "toast.drop_need_img"}},
        {R"(title = tr_c("app.window_title"), "x")", {"app.window_title"}},
        {R"(category_key("category.dff"); "dialog.ok_2")", {"category.dff", "dialog.ok_2"}},
        {R"("settings.json" "compare.json" "batch.txt" "vehicle.txd" "backups_index.json")", {}},
        {R"("Menu.File" "menu" "menu." "menu.file." "menux.open" "menu.File")", {}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(keys_in(text), expected) << text;
}

// Reads the real locale folder and every source file, so a key used in code without an English
// text fails here.
TEST(LocaleKeys, EveryKeyInTheSourcesHasAnEnglishText) {
    const stdfs::path root = test::source_dir();
    const stdfs::path source_dir = root / "src";
    ASSERT_TRUE(stdfs::is_directory(source_dir)) << source_dir;

    LocalizationManager m;
    const auto loaded = m.load_from_directory(stdfs::path(root) / "assets" / "locales");
    ASSERT_TRUE(loaded.is_ok()) << loaded.error->message << " " << loaded.error->detail;
    // A bad locale file still lets the load succeed, so its diagnostics are turned into failures
    // by hand.
    for (const LocaleLoadDiagnostic& d : m.load_diagnostics()) ADD_FAILURE() << d.file << ": " << d.message;
    ASSERT_TRUE(m.set_language("en"));
    EXPECT_EQ(m.tr("app.window_title"), "ZEDIreve \xE2\x80\x94 IMG Bench");

    std::size_t files = 0;
    for (const auto& entry : stdfs::recursive_directory_iterator(source_dir)) {
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".h" && ext != ".hpp" && ext != ".cpp" && ext != ".inl")) continue;
        ++files;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text(std::istreambuf_iterator<char>(in), {});
        // tr is called only for its side effect: with English in use, each key found neither in
        // English nor in the fallback table is added to missing_keys.
        for (const std::string& key : keys_in(text)) m.tr(key);
    }
    // Guards against an empty or wrong source folder making the check pass with nothing scanned.
    EXPECT_GT(files, 0u);
    EXPECT_EQ(m.missing_keys(), std::vector<std::string>{}) << "keys without a text in assets/locales/en.json";
}

}  // namespace
}  // namespace zedireve::app
