/*
 * Checks the Windows file dialogs built on the COM shell dialog. Filter labels and patterns are
 * widened into storage that the COMDLG_FILTERSPEC pointers refer to, and shell items map to
 * file-system paths. The public dialog functions are then run end to end. Each such test
 * constructs a DialogDriver with the button to press and an optional callback that receives the
 * dialog window, calls the dialog, and then checks found(), title() or owner(). Further cases
 * check that UTF-8 titles arrive as UTF-16, COM initialisation stays balanced, and chosen
 * non-ASCII paths come back intact.
 */
#include <gtest/gtest.h>

#include "platform/windows/WindowsDetail.h"

#include <knownfolders.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <GLFW/glfw3.h>

#include <functional>
#include <thread>

#include "support/TestEnv.h"
#include "platform/Platform.h"
#include "support/WinDialogDriver.h"

namespace zedireve::platform {
namespace {

namespace stdfs = std::filesystem;

TEST(WinDialogs, FilterSpecsPointIntoTheirStorage) {
    const std::vector<FileFilterSpec> filters = {
        {"IMG Archives (*.img)", "*.img"},
        {"Mod\xC3\xA8les (*.dff;*.txd)", "*.dff;*.txd"},
    };
    detail::WideFilterStorage moved = detail::build_filter_specs(filters);
    // pszName and pszSpec point into labels and patterns, and moving the vectors moves their
    // string buffers along without copying them, so the pointers stay valid.
    const detail::WideFilterStorage storage = std::move(moved);  // the pointers survive a move
    ASSERT_EQ(storage.specs.size(), 2u);
    EXPECT_EQ(std::wstring(storage.specs[0].pszName), L"IMG Archives (*.img)");
    EXPECT_EQ(std::wstring(storage.specs[0].pszSpec), L"*.img");
    EXPECT_EQ(std::wstring(storage.specs[1].pszName), L"Mod\u00E8les (*.dff;*.txd)");
    EXPECT_EQ(std::wstring(storage.specs[1].pszSpec), L"*.dff;*.txd");
    // Equal pointers, not just equal text, show that the specs refer to the storage's own strings.
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(storage.specs[i].pszName, storage.labels[i].c_str());
        EXPECT_EQ(storage.specs[i].pszSpec, storage.patterns[i].c_str());
    }
    EXPECT_TRUE(detail::build_filter_specs({}).specs.empty());
}

TEST(WinDialogs, ShellItemsGiveTheirFileSystemPath) {
    test::TempDir tmp;
    const stdfs::path file = tmp.path / L"\u6A21\u578B \u00E9.dff";
    test::write_file(file, "x");
    // Shell item functions need COM on this thread; the matching CoUninitialize comes at the end.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IShellItem* item = nullptr;
    ASSERT_TRUE(SUCCEEDED(SHCreateItemFromParsingName(file.c_str(), nullptr, IID_PPV_ARGS(&item))));
    EXPECT_EQ(detail::path_from_shell_item(item), file);
    item->Release();
    // "This PC" has no file-system path.
    IShellItem* computer = nullptr;
    ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderItem(FOLDERID_ComputerFolder, KF_FLAG_DEFAULT, nullptr,
                                               IID_PPV_ARGS(&computer))));
    // An item with no file-system path gives nullopt rather than some other name.
    EXPECT_EQ(detail::path_from_shell_item(computer), std::nullopt);
    computer->Release();
    CoUninitialize();
}

using zedireve::test::DialogDriver;
constexpr auto file_name_box = DialogDriver::file_name_box;
constexpr auto text_of = DialogDriver::text_of;

const std::string kTitle = "\xC3\x96" "ffnen \xE2\x80\x93 \xE6\x89\x93\xE5\xBC\x80";  // Öffnen – 打开
const std::wstring kWideTitle = L"\u00D6ffnen \u2013 \u6253\u5F00";
const std::vector<FileFilterSpec> kImgFilters = {{"IMG Archives (*.img)", "*.img"}, {"All Files (*.*)", "*.*"}};

TEST(WinDialogs, CancelReturnsNothingAndTheTitleArrivesAsUtf16) {
    {
        DialogDriver driver(IDCANCEL);
        EXPECT_EQ(pick_folder_dialog(nullptr, kTitle), std::nullopt);
        ASSERT_TRUE(driver.found());
        EXPECT_EQ(driver.title(), kWideTitle);
    }
    {
        DialogDriver driver(IDCANCEL);
        EXPECT_EQ(open_file_dialog(nullptr, kTitle, kImgFilters), std::nullopt);
        ASSERT_TRUE(driver.found());
        EXPECT_EQ(driver.title(), kWideTitle);
    }
    {
        std::wstring name_box;
        // The callback runs on the open dialog before it is cancelled, so it can read what the
        // file-name box holds.
        DialogDriver driver(IDCANCEL, [&](HWND dialog) { name_box = text_of(file_name_box(dialog)); });
        EXPECT_EQ(save_file_dialog(nullptr, kTitle, "r\xC3\xA9sum\xC3\xA9.json", kImgFilters), std::nullopt);
        ASSERT_TRUE(driver.found());
        EXPECT_EQ(driver.title(), kWideTitle);
        EXPECT_EQ(name_box, L"r\u00E9sum\u00E9.json");  // the default name fills the box
    }
    {
        DialogDriver driver(IDCANCEL);
        EXPECT_TRUE(open_files_dialog(nullptr, "", {}).empty());
        ASSERT_TRUE(driver.found());
        EXPECT_EQ(driver.title(), L"");  // an empty title is set as such
    }
}

// How many CoUninitialize calls a fresh thread needs after `body` before COM
// can start there anew.
int leftover_com_initialisations(const std::function<void()>& body) {
    // Stays -1 if the body never returned. A multithreaded initialise returns RPC_E_CHANGED_MODE
    // while an apartment-threaded one is still in place; each pass undoes one, up to 10. The final
    // CoUninitialize balances the call that succeeded.
    int count = -1;
    std::thread([&] {
        body();
        count = 0;
        while (CoInitializeEx(nullptr, COINIT_MULTITHREADED) == RPC_E_CHANGED_MODE && count < 10) {
            CoUninitialize();
            ++count;
        }
        CoUninitialize();
    }).join();
    return count;
}

// Each call balances its own COM set-up. Wine's dialog initialises OLE on the
// thread itself and leaves it so, which Windows does not; the call is compared
// with a plain balanced use of the same dialog.
TEST(WinDialogs, ComInitialisationIsBalanced) {
    // Baseline: the same dialog shown and cancelled between exactly one initialise and one
    // uninitialise, so any leftover comes from the dialog itself.
    const int plain = leftover_com_initialisations([] {
        DialogDriver driver(IDCANCEL);
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        IFileOpenDialog* dialog = nullptr;
        if (SUCCEEDED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog)))) {
            dialog->Show(nullptr);
            dialog->Release();
        }
        CoUninitialize();
    });
    const int ours = leftover_com_initialisations([] {
        DialogDriver driver(IDCANCEL);
        EXPECT_EQ(open_file_dialog(nullptr, "t", {}), std::nullopt);
        EXPECT_TRUE(driver.found());
    });
    // Equal counts mean open_file_dialog leaves the thread exactly as a balanced use of the dialog
    // does.
    EXPECT_EQ(ours, plain);

    // On a thread in the multithreaded apartment the dialog's own set-up fails;
    // it is still shown and uninitialises nothing.
    HRESULT after_mta = E_FAIL;
    std::thread([&] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        DialogDriver driver(IDCANCEL);
        EXPECT_EQ(open_file_dialog(nullptr, "t", {}), std::nullopt);
        EXPECT_TRUE(driver.found());
        after_mta = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (SUCCEEDED(after_mta)) CoUninitialize();
        CoUninitialize();
    }).join();
    // S_FALSE shows the thread's own multithreaded initialisation was still in place after the
    // dialog; the two CoUninitialize calls balance the test's own two successful calls.
    EXPECT_EQ(after_mta, S_FALSE);
}

TEST(WinDialogs, ChosenNonAsciiFileComesBackIntact) {
    test::TempDir tmp;
    const stdfs::path file = tmp.path / L"\u0430\u0440\u0445\u0438\u0432 \u00E9.img";
    test::write_file(file, "x");
    // A full path typed into the name box and confirmed with OK selects that file.
    DialogDriver driver(IDOK, [&](HWND dialog) {
        SetWindowTextW(file_name_box(dialog), file.c_str());
    });
    const std::optional<stdfs::path> chosen = open_file_dialog(nullptr, kTitle, kImgFilters);
    ASSERT_TRUE(driver.found());
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(*chosen, file);
}

// The dialog as the program shows it: owned by the main window, whose native
// handle is asked of the windowing library. GLFW's own pointer is no window:
// a dialog given it returns at once with nothing shown.
TEST(WinDialogs, TheMainWindowOwnsTheOpenDialog) {
    test::TempDir tmp;
    const stdfs::path file = tmp.path / L"gta3 \u00E9.img";
    test::write_file(file, "x");
    ASSERT_EQ(glfwInit(), GLFW_TRUE);
    keep_controller_library_loaded();
    // GLFW_NO_API creates the window without a graphics context, which the test has no use for.
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    GLFWwindow* window = glfwCreateWindow(640, 400, "owner", nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    void* owner = native_window_handle(window);
    ASSERT_TRUE(IsWindow(static_cast<HWND>(owner)));
    {
        DialogDriver driver(IDOK, [&](HWND dialog) { SetWindowTextW(file_name_box(dialog), file.c_str()); });
        EXPECT_EQ(open_file_dialog(owner, kTitle, kImgFilters), std::optional<stdfs::path>(file));
        ASSERT_TRUE(driver.found());
        EXPECT_EQ(driver.owner(), static_cast<HWND>(owner));
        EXPECT_EQ(driver.title(), kWideTitle);
    }
    {
        DialogDriver driver(IDOK, [&](HWND dialog) { SetWindowTextW(file_name_box(dialog), file.c_str()); });
        EXPECT_EQ(open_file_dialog(window, kTitle, kImgFilters), std::nullopt);
        EXPECT_FALSE(driver.found());
    }
    glfwDestroyWindow(window);
    glfwTerminate();
}

TEST(WinDialogs, ThreeChosenFilesComeBackInOrder) {
    test::TempDir tmp;
    const std::vector<stdfs::path> files = {tmp.path / L"cé.img", tmp.path / L"a.img", tmp.path / L"b 模.img"};
    std::wstring names;
    for (const stdfs::path& f : files) {
        test::write_file(f, "x");
        // Several files are typed as quoted names separated by spaces; the result must keep that
        // order, c, a, b, not a sorted one.
        names += L"\"" + f.native() + L"\" ";
    }
    DialogDriver driver(IDOK, [&](HWND dialog) { SetWindowTextW(file_name_box(dialog), names.c_str()); });
    const std::vector<stdfs::path> chosen = open_files_dialog(nullptr, kTitle, kImgFilters);
    ASSERT_TRUE(driver.found());
    EXPECT_EQ(chosen, files);
}

}  // namespace
}  // namespace zedireve::platform
