/*
 * Checks Linux shell integration and window helpers. file_uri percent-encodes paths, and
 * open_directory_in_file_manager refuses anything but an existing absolute folder.
 * reveal_in_file_manager first asks the file manager over D-Bus through gdbus and, when that
 * fails, opens the containing folder with xdg-open. The window test decodes every embedded icon
 * PNG with stb_image and checks that the native-window helpers do nothing for a null window.
 */
#include <gtest/gtest.h>
#include <stb_image.h>

#include <chrono>
#include <thread>

#include "support/TestEnv.h"
#include "platform/Platform.h"
#include "platform/linux/LinuxDetail.h"

namespace zedireve::platform {
namespace {

namespace stdfs = std::filesystem;

TEST(Shell, FileUriEncodesEverythingButPlainCharacters) {
    // Plain path characters stay; a space, #, ', a backslash, a comma and each byte of a multibyte
    // character become %XX in uppercase hex.
    const std::pair<std::string, std::string> cases[] = {
        {"/games/gta3.img", "file:///games/gta3.img"},
        {"/a b/c#d'e\\f.img", "file:///a%20b/c%23d%27e%5Cf.img"},
        {"/caf\xC3\xA9/x,y", "file:///caf%C3%A9/x%2Cy"},
    };
    for (const auto& [path, uri] : cases) EXPECT_EQ(detail::file_uri(path), uri);
}

TEST(Shell, OpenFolderRefusesWhatIsNotAnAbsoluteFolder) {
    test::TempDir tmp;
    test::write_file(tmp.path / "file.img", "x");
    EXPECT_FALSE(open_directory_in_file_manager("relative/folder"));
    EXPECT_FALSE(open_directory_in_file_manager(tmp.path / "file.img"));
    EXPECT_FALSE(open_directory_in_file_manager(tmp.path / "missing"));
}

// With fake programs on PATH: the D-Bus request fails, so the folder is opened instead.
TEST(Shell, RevealFallsBackToOpeningTheFolder) {
    test::TempDir tmp;
    const stdfs::path bin = tmp.path / "bin";
    const stdfs::path folder = tmp.path / "my folder";
    stdfs::create_directories(bin);
    stdfs::create_directories(folder);
    // Writes every argument on its own line, so the checks below can compare the vector byte for
    // byte.
    const std::string record = "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '";
    test::write_file(bin / "gdbus", "#!/bin/sh\n" + record + (tmp.path / "gdbus.args").string() + "'\nexit 1\n", 0755);
    // xdg-open writes to a temporary name and then renames it, so the polling loop never reads a
    // half-written open.args.
    test::write_file(bin / "xdg-open", "#!/bin/sh\n" + record + (tmp.path / "open.tmp").string() +
                                           "'\nmv '" + (tmp.path / "open.tmp").string() + "' '" +
                                           (tmp.path / "open.args").string() + "'\n", 0755);
    // mv is not a shell builtin; give the fakes a PATH of their own that has it.
    test::EnvGuard env;
    env.set("PATH", (bin.string() + ":/usr/bin:/bin").c_str());

    ASSERT_TRUE(reveal_in_file_manager(folder / "a b.img"));
    // The folder is opened after reveal returns, so the test polls for open.args and gives up
    // after 60 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stdfs::exists(tmp.path / "open.args") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(test::read_file(tmp.path / "open.args"), folder.string() + "\n");
    const std::string uri = detail::file_uri(folder / "a b.img");
    // The gdbus call passes the file's URI as a one-element array and an empty second argument,
    // with a 10-second timeout.
    EXPECT_EQ(test::read_file(tmp.path / "gdbus.args"),
              "call\n--session\n--timeout\n10\n--dest\norg.freedesktop.FileManager1\n--object-path\n"
              "/org/freedesktop/FileManager1\n--method\norg.freedesktop.FileManager1.ShowItems\n['" +
                  uri + "']\n''\n");
}

TEST(Window, IconImagesDecodeAtEverySize) {
    const std::vector<int> sizes = {16, 24, 32, 48, 64, 128, 256};
    const auto& images = detail::window_icon_images();
    ASSERT_EQ(images.size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        int w = 0, h = 0, channels = 0;
        // Asking for 4 channels forces RGBA output, so the alpha of each pixel sits at byte offset
        // 3.
        unsigned char* pixels =
            stbi_load_from_memory(images[i].png, static_cast<int>(images[i].png_size), &w, &h, &channels, 4);
        ASSERT_NE(pixels, nullptr) << sizes[i];
        EXPECT_EQ(images[i].size, sizes[i]);
        EXPECT_EQ(w, sizes[i]);
        EXPECT_EQ(h, sizes[i]);
        // Transparent corner, opaque centre.
        EXPECT_EQ(pixels[3], 0);
        // Centre alpha offset: for a 16 by 16 icon, (8 * 16 + 8) * 4 + 3 = 547.
        EXPECT_EQ(pixels[(static_cast<std::size_t>(h / 2) * w + w / 2) * 4 + 3], 255);
        stbi_image_free(pixels);
    }
    apply_dark_title_bar(nullptr, true);  // no window: nothing happens
    EXPECT_EQ(detail::x11_window_id(nullptr), 0u);
}

}  // namespace
}  // namespace zedireve::platform
