// Every localization key written in the sources has an English text.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include "app/Localization.h"

namespace zedireve::app {
namespace {

namespace fs = std::filesystem;

// String literals that are whole keys: lower-case ASCII words joined by dots,
// the first one a key family. File names such as "compare.json" are left out.
std::set<std::string> keys_in(const std::string& source) {
    static const std::regex key_literal(
        "\"((?:app|menu|toolbar|explorer|inspector|modal|toast|dialog|status|sidebar|empty|category|workspace|"
        "dff|txd|compare|batch|common)(?:\\.[a-z0-9_]+)+)\"");
    static const std::regex file_name(".*\\.(json|txt|tmp|log|img|ini|bak)");
    std::set<std::string> keys;
    for (auto it = std::sregex_iterator(source.begin(), source.end(), key_literal); it != std::sregex_iterator();
         ++it) {
        const std::string key = (*it)[1].str();
        if (!std::regex_match(key, file_name)) keys.insert(key);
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

TEST(LocaleKeys, EveryKeyInTheSourcesHasAnEnglishText) {
    const char* root = std::getenv("ZEDIREVE_SOURCE_DIR");
    ASSERT_NE(root, nullptr) << "ZEDIREVE_SOURCE_DIR is not set";
    const fs::path source_dir = fs::path(root) / "src";
    ASSERT_TRUE(fs::is_directory(source_dir)) << source_dir;

    LocalizationManager m;
    const auto loaded = m.load_from_directory(fs::path(root) / "assets" / "locales");
    ASSERT_TRUE(loaded.is_ok()) << loaded.error->message << " " << loaded.error->detail;
    for (const LocaleLoadDiagnostic& d : m.load_diagnostics()) ADD_FAILURE() << d.file << ": " << d.message;
    ASSERT_TRUE(m.set_language("en"));
    EXPECT_EQ(m.tr("app.window_title"), "ZEDIreve \xE2\x80\x94 IMG Bench");

    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(source_dir)) {
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".h" && ext != ".hpp" && ext != ".cpp" && ext != ".inl")) continue;
        ++files;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text(std::istreambuf_iterator<char>(in), {});
        for (const std::string& key : keys_in(text)) m.tr(key);
    }
    EXPECT_GT(files, 0u);
    EXPECT_EQ(m.missing_keys(), std::vector<std::string>{}) << "keys without a text in assets/locales/en.json";
}

}  // namespace
}  // namespace zedireve::app
