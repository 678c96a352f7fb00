#pragma once
// Dear ImGui frames without a window or renderer, for tests of views.
//
// Input is set before NewFrame, the way a backend sets it: the mouse position
// and buttons and io.KeysDown (indexed by GLFW key codes, as the GLFW backend
// of ImGui 1.86 fills it). A click is three frames (move, press, release);
// a key press is two (down, up), so a shortcut fires on the first of them.
// Header only: only suites that link the user interface include it.

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace zedireve::test {

class HeadlessGui {
public:
    using Draw = std::function<void()>;

    explicit HeadlessGui(ImVec2 display = ImVec2(1280, 800)) {
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.LogFilename = nullptr;
        io.DisplaySize = display;
        io.DeltaTime = 1.0f / 60.0f;
        io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
        // The key map of the GLFW backend.
        const std::pair<ImGuiKey, int> keys[] = {
            {ImGuiKey_Tab, GLFW_KEY_TAB},         {ImGuiKey_LeftArrow, GLFW_KEY_LEFT},
            {ImGuiKey_RightArrow, GLFW_KEY_RIGHT}, {ImGuiKey_UpArrow, GLFW_KEY_UP},
            {ImGuiKey_DownArrow, GLFW_KEY_DOWN},  {ImGuiKey_PageUp, GLFW_KEY_PAGE_UP},
            {ImGuiKey_PageDown, GLFW_KEY_PAGE_DOWN}, {ImGuiKey_Home, GLFW_KEY_HOME},
            {ImGuiKey_End, GLFW_KEY_END},         {ImGuiKey_Insert, GLFW_KEY_INSERT},
            {ImGuiKey_Delete, GLFW_KEY_DELETE},   {ImGuiKey_Backspace, GLFW_KEY_BACKSPACE},
            {ImGuiKey_Space, GLFW_KEY_SPACE},     {ImGuiKey_Enter, GLFW_KEY_ENTER},
            {ImGuiKey_Escape, GLFW_KEY_ESCAPE},   {ImGuiKey_KeyPadEnter, GLFW_KEY_KP_ENTER},
            {ImGuiKey_A, GLFW_KEY_A}, {ImGuiKey_C, GLFW_KEY_C}, {ImGuiKey_V, GLFW_KEY_V},
            {ImGuiKey_X, GLFW_KEY_X}, {ImGuiKey_Y, GLFW_KEY_Y}, {ImGuiKey_Z, GLFW_KEY_Z},
        };
        for (const auto& [imgui_key, glfw_key] : keys) io.KeyMap[imgui_key] = glfw_key;
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);  // builds the atlas
        io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
    }
    ~HeadlessGui() { ImGui::DestroyContext(context_); }
    HeadlessGui(const HeadlessGui&) = delete;
    HeadlessGui& operator=(const HeadlessGui&) = delete;

    // One whole frame around `draw`.
    void frame(const Draw& draw) {
        ImGui::NewFrame();
        if (draw) draw();
        ImGui::Render();
    }

    void move_mouse(ImVec2 pos) { ImGui::GetIO().MousePos = pos; }
    void set_mouse_down(bool down) { ImGui::GetIO().MouseDown[0] = down; }
    void set_key(int key, bool down) { ImGui::GetIO().KeysDown[key] = down; }
    void set_ctrl(bool down) { ImGui::GetIO().KeyCtrl = down; }
    void set_shift(bool down) { ImGui::GetIO().KeyShift = down; }

    // A GLFW key event as the GLFW backend of ImGui 1.86 applies it between
    // frames: the key's state, then the modifiers from the keys down.
    static void backend_key_event(int key, int action) {
        ImGuiIO& io = ImGui::GetIO();
        if (action == GLFW_PRESS) io.KeysDown[key] = true;
        if (action == GLFW_RELEASE) io.KeysDown[key] = false;
        io.KeyCtrl = io.KeysDown[GLFW_KEY_LEFT_CONTROL] || io.KeysDown[GLFW_KEY_RIGHT_CONTROL];
        io.KeyShift = io.KeysDown[GLFW_KEY_LEFT_SHIFT] || io.KeysDown[GLFW_KEY_RIGHT_SHIFT];
        io.KeyAlt = io.KeysDown[GLFW_KEY_LEFT_ALT] || io.KeysDown[GLFW_KEY_RIGHT_ALT];
    }

    // Moves the mouse to `pos`, then presses and releases the left button.
    void click(ImVec2 pos, const Draw& draw) {
        move_mouse(pos);
        frame(draw);
        set_mouse_down(true);
        frame(draw);
        set_mouse_down(false);
        frame(draw);
    }

    // A frame with the key down, then one with it up.
    void press_key(int key, const Draw& draw) {
        set_key(key, true);
        frame(draw);
        set_key(key, false);
        frame(draw);
    }

    // The window drawn under `name`, or a child of it: "Parent/Child" finds
    // the child that BeginChild("Child") made inside "Parent".
    static ImGuiWindow* find_window(const std::string& name) {
        if (ImGuiWindow* w = ImGui::FindWindowByName(name.c_str())) return w;
        const std::string prefix = name + "_";
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
            if (std::strncmp(w->Name, prefix.c_str(), prefix.size()) == 0) return w;
        }
        return nullptr;
    }

    // True when the window (see find_window) was drawn in the last frame.
    static bool drawn_last_frame(const std::string& name) {
        const ImGuiWindow* w = find_window(name);
        return w && w->LastFrameActive == ImGui::GetFrameCount();
    }

    // Finds a point over the item `id` by hovering a grid over `area`, one
    // frame per point; the mouse is left there.
    std::optional<ImVec2> find_item(ImGuiID id, ImRect area, const Draw& draw, float step = 6.0f) {
        for (float y = area.Min.y + step * 0.5f; y < area.Max.y; y += step) {
            for (float x = area.Min.x + step * 0.5f; x < area.Max.x; x += step) {
                move_mouse(ImVec2(x, y));
                frame(draw);
                if (ImGui::GetCurrentContext()->HoveredId == id) return ImVec2(x, y);
            }
        }
        return std::nullopt;
    }

    // The rectangle of the item `id` to the pixel: a point over it found by
    // find_item, then each edge walked out one pixel (one frame) at a time.
    std::optional<ImRect> find_item_rect(ImGuiID id, ImRect area, const Draw& draw, float step = 4.0f) {
        const std::optional<ImVec2> at = find_item(id, area, draw, step);
        if (!at) return std::nullopt;
        const auto over = [&](float x, float y) {
            move_mouse(ImVec2(x, y));
            frame(draw);
            return ImGui::GetCurrentContext()->HoveredId == id;
        };
        ImRect r(*at, *at);
        while (over(r.Min.x - 1.0f, at->y)) r.Min.x -= 1.0f;
        while (over(r.Max.x + 1.0f, at->y)) r.Max.x += 1.0f;
        while (over(at->x, r.Min.y - 1.0f)) r.Min.y -= 1.0f;
        while (over(at->x, r.Max.y + 1.0f)) r.Max.y += 1.0f;
        r.Max = ImVec2(r.Max.x + 1.0f, r.Max.y + 1.0f);  // past the last pixel over it
        return r;
    }

    // The id a window gives `label` at the window's own level.
    static ImGuiID item_id(const std::string& window, const char* label) {
        ImGuiWindow* w = find_window(window);
        return w ? w->GetID(label) : 0;
    }

    // The glyphs the window drew in the last frame, in drawing order, read
    // back from its draw list. Spaces draw nothing and so are missing.
    static std::string window_glyphs(const std::string& window) {
        const ImGuiWindow* w = find_window(window);
        if (!w || w->LastFrameActive != ImGui::GetFrameCount()) return {};
        const ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
        std::string text;
        const ImVector<ImDrawVert>& v = w->DrawList->VtxBuffer;
        for (int i = 0; i + 2 < v.Size; ++i) {
            for (const ImFontGlyph& g : font->Glyphs) {
                if (g.Visible && v[i].uv.x == g.U0 && v[i].uv.y == g.V0 && v[i + 1].uv.x == g.U1 &&
                    v[i + 1].uv.y == g.V0 && v[i + 2].uv.x == g.U1 && v[i + 2].uv.y == g.V1) {
                    char utf8[5] = {};
                    ImTextCharToUtf8(utf8, g.Codepoint);
                    text += utf8;
                    i += 3;
                    break;
                }
            }
        }
        return text;
    }

    // `text`, without its spaces, is among the glyphs of the window.
    static bool window_shows(const std::string& window, std::string text) {
        std::erase(text, ' ');
        return window_glyphs(window).find(text) != std::string::npos;
    }

    static ImRect window_rect(const std::string& window) {
        const ImGuiWindow* w = find_window(window);
        return w ? w->Rect() : ImRect();
    }

private:
    ImGuiContext* context_ = nullptr;
};

}  // namespace zedireve::test
