#pragma once
// The inspector: the right-hand panel of the archive workspace.
//   InspectorPanel.cpp             tab bar, Properties and History tabs
//   InspectorPanel_validation.cpp  Validation and Backups tabs, the report export
// The plain functions below hold the decisions; the drawing only reads them.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/ArchiveDocument.h"
#include "app/DocumentEntry.h"
#include "app/OperationHistory.h"
#include "core/ImgValidator.h"
#include "ui/Layout.h"
#include "ui/Theme.h"

namespace zedireve::app {
class ArchiveController;
}

namespace zedireve::ui {

struct UiState;
struct FontBundle;

// Draws the whole panel for one frame inside the child window the main view gives it.
void render_inspector_panel(app::ArchiveController& controller, UiState& ui, void* native_window,
                            const FontBundle& fonts);

namespace detail {
// Tab contents of the panel, for the panel itself and for measurements.
void render_validation_tab(app::ArchiveController& controller, UiState& ui, void* native_window);
void render_backups_tab(app::ArchiveController& controller, UiState& ui);
}  // namespace detail

// ---- Width --------------------------------------------------------------

// The four tab labels in the current language, measured in the UI font at the
// metrics' size; needs a GUI context with its fonts, not a frame.
std::array<float, 4> inspector_tab_label_widths(const LayoutMetrics& m);

// The panel's least width at interface scale 1: kMinInspectorWidth, or more
// where the tab labels `label_widths` need it to stand whole beside their least
// padding, inside the panel's padding and beside a vertical scroll bar.
float inspector_least_width(const LayoutMetrics& m, std::span<const float> label_widths);

// ---- Properties ---------------------------------------------------------

struct PropertyRow {
    const char* label_key = "";  // locale key of the label
    std::string value;           // text of the value column
    bool mono = true;            // drawn in the mono font
};

// The rows of the property table of `entry`, in table order, with the texts of
// the current language.
std::vector<PropertyRow> property_rows(const app::DocumentEntry& entry);

// Locale key of a change state's label; the Clean key for unknown values.
const char* change_state_key(app::EntryChangeState state);

// Error and Warning colours; Info for any other value.
ThemeColor severity_color(core::DiagnosticSeverity severity);

// ---- History ------------------------------------------------------------

struct HistoryLine {
    std::string text;     // "1. [Delete] Delete 2 entries"
    bool undone = false;  // at or after the cursor: drawn disabled
};
std::vector<HistoryLine> history_lines(const app::OperationHistory& history);

// ---- Validation ---------------------------------------------------------

// The finding passes the severity filters of `ui`; unknown severities always do.
bool finding_shown(const core::ValidationDiagnostic& finding, const UiState& ui);

// Id of the first entry, in document order and in any state, loaded from
// directory position `entry_index`.
std::optional<std::uint64_t> entry_for_finding(const app::ArchiveDocument& document, std::uint32_t entry_index);

// A line the Validation tab shows above its findings.
struct ValidationNote {
    std::string text;                       // in the current language
    const char* icon = nullptr;             // drawn before the text; none when null
    ThemeColor colour = ThemeColor::Text;
};

// What the tab says of the report as a whole: that the archive passed, or that
// a canceled check read only some entries, and that those held no findings.
std::vector<ValidationNote> validation_notes(const core::ValidationReport& report);

// ---- Validation report file ---------------------------------------------

// "<stem>_validation.json" for the archive file's name.
std::string suggested_report_name(const std::filesystem::path& archive_path);

// Asks for a path and writes the document's report there
// (app::export_validation_report); the outcome is a toast.
void export_validation_report_json(const app::ArchiveDocument& document, void* native_window, UiState& ui);

}  // namespace zedireve::ui
