#include "app/JsonFile.h"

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
    return nlohmann::json::parse(bytes.begin(), bytes.end());
}

std::string json_file_text(const nlohmann::json& value) {
    std::string text = value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    text += '\n';
    return text;
}

}  // namespace zedireve::app
