#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "app/JsonFile.h"

namespace zedireve::app {
namespace {

using nlohmann::json;

std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The parser's text, or "" when the bytes parse.
std::string error_of(json (*parse)(std::span<const std::uint8_t>), const std::string& text) {
    try {
        parse(bytes_of(text));
        return "";
    } catch (const json::exception& e) {
        return e.what();
    }
}

// A NUL byte is content: the JSON library alone takes it for the end of its
// input, which would read a file of two lists as its first one. A file of
// one value must hold nothing else; settings and locale files still read
// their first value.
TEST(JsonFile, ANulByteIsContent) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        std::string only_error;  // parse_only_json_value's text, "" when it parses
        bool first_parses;       // parse_first_json_value
    };
    const std::string at = "[json.exception.parse_error.101] parse error at ";
    const std::string nul = ": syntax error while parsing value - unexpected NUL byte; expected end of input";
    const std::string cut =
        ": syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal";
    const Case cases[] = {
        {"[1]\n", "", true},
        {"[1]\0[2]"s, at + "line 1, column 4" + nul, true},
        {"[1]\n \0"s, at + "line 2, column 2" + nul, true},
        {"\xEF\xBB\xBF{}\0"s, at + "line 1, column 6" + nul, true},
        // Cut at the NUL, what comes before it is not a whole value: that is what is wrong.
        {"[1,\0 2]"s, at + "line 1, column 4" + cut, false},
        {"\0"s, at + "line 1, column 1" + cut, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(json(c.text).dump());
        EXPECT_EQ(error_of(parse_only_json_value, c.text), c.only_error);
        EXPECT_EQ(error_of(parse_first_json_value, c.text).empty(), c.first_parses);
    }
    EXPECT_EQ(parse_first_json_value(bytes_of("[1]\0[2]"s)), json::array({1}));
}

}  // namespace
}  // namespace zedireve::app
