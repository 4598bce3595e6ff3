// JSON from outside the program: a ceiling on nesting, with the position of the offending
// bracket, and nothing else changed about what the parser accepts.
#include "orthavel/core/text/jsonread.h"

#include <gtest/gtest.h>

#include <string>

using namespace orthavel;

namespace {

std::string nested(std::size_t depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

std::string refusal(const std::string& text) {
    try {
        jsonread::check_depth(text);
    } catch (const nlohmann::json::parse_error& e) {
        return e.what();
    }
    return "<accepted>";
}

} // namespace

TEST(JsonRead, NestingUpToTheCeilingIsAccepted) {
    const std::size_t max = jsonread::MAX_DEPTH;
    EXPECT_EQ(jsonread::parse(nested(max, "1")), nlohmann::json::parse(nested(max, "1")));
    // Closings never count below zero: a stray one frees no room for deeper nesting.
    EXPECT_EQ(refusal("]]]]" + nested(max)), "<accepted>");
    // Siblings do not add up.
    EXPECT_EQ(refusal(nested(max) + nested(max)), "<accepted>");
    // Brackets inside texts are no nesting, escaped quotes do not end a text.
    EXPECT_EQ(refusal("[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]"),
              "<accepted>");
}

TEST(JsonRead, DeeperNestingIsAParseErrorAtItsBracket) {
    const std::string limit = std::to_string(jsonread::MAX_DEPTH);
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {nested(jsonread::MAX_DEPTH + 1),
         "[json.exception.parse_error.101] parse error at line 1, column 513: nesting deeper "
         "than " +
             limit + " levels"},
        // The bracket of a text's end counts again; objects and arrays count alike.
        {"{\"x\": \"a\\\\\", \"y\": " + std::string(100000, '{'),
         "[json.exception.parse_error.101] parse error at line 1, column 530: nesting deeper "
         "than " +
             limit + " levels"},
        {"{\n \"x\":\n" + std::string(jsonread::MAX_DEPTH, '['),
         "[json.exception.parse_error.101] parse error at line 3, column 512: nesting deeper "
         "than " +
             limit + " levels"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(c.text), c.message) << c.text.substr(0, 40);
        EXPECT_THROW(jsonread::parse(c.text), nlohmann::json::parse_error);
    }
}

TEST(JsonRead, OtherwiseTheParserDecides) {
    EXPECT_EQ(jsonread::parse(R"({"a": [1, {"b": "]}"}]})"),
              nlohmann::json::parse(R"({"a": [1, {"b": "]}"}]})"));
    EXPECT_THROW(jsonread::parse("{\"a\": "), nlohmann::json::parse_error);
    EXPECT_THROW(jsonread::parse(""), nlohmann::json::parse_error);
}
