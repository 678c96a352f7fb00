#include "app/JsonFile.h"

#include <algorithm>
#include <istream>
#include <streambuf>

#include <nlohmann/json.hpp>

namespace zedireve::app {
namespace {

// A read-only stream buffer over bytes that stay where they are.
class ByteStreamBuf : public std::streambuf {
public:
    explicit ByteStreamBuf(std::span<const std::uint8_t> bytes) {
        // The get area is only read from; streambuf merely wants char*.
        char* begin = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
        setg(begin, begin, begin + bytes.size());
    }
};

}  // namespace

nlohmann::json parse_first_json_value(std::span<const std::uint8_t> bytes) {
    ByteStreamBuf buffer(bytes);
    std::istream in(&buffer);
    nlohmann::json value;
    in >> value;
    return value;
}

nlohmann::json parse_only_json_value(std::span<const std::uint8_t> bytes) {
    // The JSON library takes a NUL byte for the end of its input; in a file it
    // is content, and never JSON. The bytes before it must be one whole value.
    const auto nul = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    nlohmann::json value = nlohmann::json::parse(bytes.begin(), nul);
    if (nul == bytes.end()) return value;
    // Where the library would say it is: counted as its reader counts.
    nlohmann::detail::position_t at;
    for (auto byte = bytes.begin(); byte <= nul; ++byte) {
        ++at.chars_read_total;
        ++at.chars_read_current_line;
        if (*byte == '\n') {
            ++at.lines_read;
            at.chars_read_current_line = 0;
        }
    }
    throw nlohmann::json::parse_error::create(
        101, at, "syntax error while parsing value - unexpected NUL byte; expected end of input", nullptr);
}

std::string json_file_text(const nlohmann::json& value) {
    std::string text = value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    text += '\n';
    return text;
}

}  // namespace zedireve::app
