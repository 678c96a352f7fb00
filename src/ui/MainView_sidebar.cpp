// The explorer's left panel: archive summary with its health line, the quick
// filters of the entry table and the recently opened archives.

#include "ui/MainView.h"

namespace zedireve::ui {

HealthLine health_line(const core::ValidationReport& report) {
    if (report.error_count > 0) return {HealthLevel::Errors, report.error_count};
    if (report.warning_count > 0) return {HealthLevel::Warnings, report.warning_count};
    return {HealthLevel::Valid, 0};
}

}  // namespace zedireve::ui
