#pragma once
// The JSON files the application reads (settings, the backup index, locale
// files): read whole and bounded by core::read_whole_file, then parsed as the
// JSON library's stream extraction reads a file.

#include <cstdint>
#include <span>

#include <nlohmann/json_fwd.hpp>

namespace zedireve::app {

// The first JSON value of `bytes`: a leading UTF-8 byte-order mark is
// skipped, comments are refused, and whatever follows the value is not read.
// Throws what the JSON library throws (a syntax error, empty input).
nlohmann::json parse_first_json_value(std::span<const std::uint8_t> bytes);

}  // namespace zedireve::app
