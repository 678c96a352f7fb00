/*
 * Maps each workspace to its locale key and keeps the toast queue bounded. push_toast stamps an
 * expiry from the GUI clock, push_notice adds sticky warnings with no expiry, and push_task_toast
 * builds on push_toast and then sets warning styling. Every push appends and then trims once,
 * which holds the queue at kMaxToasts as long as it never exceeded that before the push.
 */
#include "ui/UiState.h"

#include <imgui.h>

#include <algorithm>
#include <utility>

namespace zedireve::ui {

const char* workspace_label_key(Workspace workspace) {
    switch (workspace) {
        case Workspace::DffBench: return "workspace.dff_bench";
        case Workspace::TxdBench: return "workspace.txd_bench";
        case Workspace::ImgCompare: return "workspace.img_compare";
        case Workspace::Batch: return "workspace.batch";
        case Workspace::Explorer: break;
    }
    // Explorer breaks out to here, as does any value outside the enumerators.
    return "workspace.explorer";
}

namespace {

// Past kMaxToasts the oldest passing toast goes; only notices left, the oldest.
void keep_within_limit(std::vector<Toast>& toasts) {
    if (toasts.size() <= kMaxToasts) return;
    const auto passing = std::find_if(toasts.begin(), toasts.end(), [](const Toast& t) { return !t.sticky; });
    // One erase suffices because each push adds one toast. Passing toasts go before notices, so a
    // notice is dropped only when every toast is sticky.
    toasts.erase(passing != toasts.end() ? passing : toasts.begin());
}

}  // namespace

void UiState::push_toast(std::string title, std::string message, bool is_error, double lifetime_seconds) {
    Toast toast{std::move(title), std::move(message), is_error};
    toast.expires_at = ImGui::GetTime() + lifetime_seconds;
    toast.lifetime = lifetime_seconds;
    toasts.push_back(std::move(toast));
    keep_within_limit(toasts);
}

void UiState::push_notice(std::string title, std::string message) {
    Toast notice{std::move(title), std::move(message)};
    notice.is_warning = true;
    notice.sticky = true;
    toasts.push_back(std::move(notice));
    keep_within_limit(toasts);
}

void UiState::push_task_toast(std::string title, std::string message, bool canceled, bool failed,
                              double lifetime_seconds) {
    // With both flags set, is_error is false, so a canceled task never gets error styling.
    push_toast(std::move(title), std::move(message), failed && !canceled, lifetime_seconds);
    toasts.back().is_warning = canceled;
}

}  // namespace zedireve::ui
