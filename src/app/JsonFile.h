#pragma once
// The JSON files the application reads (settings, the backup index, locale
// files): read whole and bounded by fs::read_whole_file, then parsed as the
// JSON library's stream extraction reads a file. And the text of every JSON
// file it writes (settings, the backup index, reports).

#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace zedireve::app {

// The first JSON value of `bytes`: a leading UTF-8 byte-order mark is
// skipped, comments are refused, and whatever follows the value is not read.
// Throws what the JSON library throws (a syntax error, empty input).
nlohmann::json parse_first_json_value(std::span<const std::uint8_t> bytes);

// The one JSON value that `bytes` hold: as parse_first_json_value, but
// anything other than white space after the value is a syntax error too (a
// second value would otherwise be dropped by the next rewrite of the file),
// a NUL byte included.
nlohmann::json parse_only_json_value(std::span<const std::uint8_t> bytes);

// `value` indented by two spaces and ending in a newline. Names need not be
// UTF-8 (archive entries, paths): invalid bytes become U+FFFD rather than
// failing the file. Throws only what allocation throws.
std::string json_file_text(const nlohmann::json& value);

}  // namespace zedireve::app
