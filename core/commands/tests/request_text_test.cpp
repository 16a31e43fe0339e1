// Finding a request's argument value in its text: the span must be exactly the value's text, and
// blanking it must leave every other parse outcome and message as the whole line gives it.

#include "core/commands/request_text.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json/parse.h"
#include "core/json/write.h"

namespace corv::commands {
namespace {

TEST(RequestText, FindsTheTopLevelValueAmongNestedAndQuotedLookalikes) {
  struct Case {
    std::string line;
    const char* value;  // nullptr: not found
  };
  // A long string with an escaped quote and then `backslashes` before its last quote, which ends
  // it only when they are even.
  const auto long_text = [](std::size_t backslashes) {
    return "\"" + std::string(100, 'x') + "\\\"" + std::string(backslashes, '\\') + "\"";
  };
  const std::string long_value = long_text(100);
  const Case cases[] = {
      {R"({"command":"c","args":{"a":[1,{"b":"}]\"{"}],"args":2}})", R"({"a":[1,{"b":"}]\"{"}],"args":2})"},
      {R"( { "id" : [ "args" ] , "args" :  "x\\\"y" , "command":"c"})", R"("x\\\"y")"},
      {"{\"args\":\n[1,\n2]\n}", "[1,\n2]"},
      {R"({"args":"a\\\\","command":"c"})", R"("a\\\\")"},
      {R"({"id":"\\\\\"args\\","args":["\\\"]}\\\\\\\"",1]})", R"(["\\\"]}\\\\\\\"",1])"},
      {"{\"args\":" + long_value + "}", long_value.c_str()},
      {"{\"args\":" + long_text(99) + "}", nullptr},
      {R"({"args":-1.5e3})", "-1.5e3"},
      {R"({"args":null,"command":"c"})", "null"},
      {R"({"command":{"args":1}})", nullptr},
      {R"({"\u0061rgs":1})", nullptr},
      {R"(["args",1])", nullptr},
      {R"({"args":)", nullptr},
      {R"({"args":{"a":"}})", nullptr},
      {R"({"command":"c" "args":1})", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto span = find_member_span(c.line, "args");
    ASSERT_EQ(span.has_value(), c.value != nullptr);
    if (span) {
      EXPECT_EQ(c.line.substr(span->begin, span->size), c.value);
    }
  }
}

TEST(RequestText, BlankedLineParsesAsTheWholeLineDoesOutsideTheValue) {
  const std::string lines[] = {
      R"({"command":"c","args":{"metadata":{"x":[1,2,3]}},"id":7})",
      "{\"command\":\"c\",\n\"args\":{\"a\":\n1},\n\"id\":7,}",
      R"({"command":"c","args":[1,2],"command":"d"})",
      R"({"command":"c","args":"long text",  "id":tru})",
      "{\"args\":{\"k\":\r\n1},\"command\":\"c\"\r\n\"id\":1}",
      "{\"args\":[\r\r\n\n1,\n\r2\r],\"id\":\n\r}",
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    const auto span = find_member_span(line, "args");
    ASSERT_TRUE(span);
    const std::string blanked = without_member_value(line, *span);
    ASSERT_EQ(blanked.size(), line.size());
    auto whole = json::parse(line);
    auto rest = json::parse(blanked);
    ASSERT_EQ(whole.has_value(), rest.has_value());
    if (!whole) {
      EXPECT_EQ(rest.error().display(), whole.error().display());
      continue;
    }
    (*whole)["args"] = 0;
    EXPECT_EQ(json::compact(*rest), json::compact(*whole));
  }
}

}  // namespace
}  // namespace corv::commands
