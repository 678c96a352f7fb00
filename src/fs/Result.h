#pragma once
// Outcome of every fallible operation: a value or an error description, never both.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zedireve::fs {

struct ErrorInfo {
    std::string message;  // fixed English sentence naming the failed step, ends with a period
    std::string detail;   // variable context: a path, a name, a system text, or empty
    bool canceled = false;  // the job stopped at its cancel flag, not at a fault
};

template <typename T>
struct Result {
    std::optional<T> value;          // present on success
    std::optional<ErrorInfo> error;  // present on failure

    static Result success(T v) {
        Result r;
        r.value.emplace(std::move(v));
        return r;
    }
    static Result failure(std::string message, std::string detail) {
        Result r;
        r.error.emplace(ErrorInfo{std::move(message), std::move(detail)});
        return r;
    }
    // Passes another result's failure on unchanged, a cancel included.
    static Result failure(const ErrorInfo& e) {
        Result r;
        r.error.emplace(e);
        return r;
    }

    bool is_ok() const { return value.has_value() && !error.has_value(); }
};

template <>
struct Result<void> {
    bool ok = false;                 // true on success
    std::optional<ErrorInfo> error;  // present on failure

    static Result success() {
        Result r;
        r.ok = true;
        return r;
    }
    static Result failure(std::string message, std::string detail) {
        Result r;
        r.error.emplace(ErrorInfo{std::move(message), std::move(detail)});
        return r;
    }
    static Result failure(const ErrorInfo& e) {
        Result r;
        r.error.emplace(e);
        return r;
    }

    bool is_ok() const { return ok && !error.has_value(); }
};

// A detail naming what failed: "name: reason", or the reason alone when the
// name is empty.
inline std::string named_reason(std::string_view name, std::string_view reason) {
    std::string text;
    if (!name.empty()) text.append(name).append(": ");
    return text.append(reason);
}

// The path's native text as UTF-8; invalid sequences (bytes on Linux, unpaired
// surrogates on Windows) become U+FFFD. Never throws. platform::to_utf8 is this.
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace zedireve::fs
