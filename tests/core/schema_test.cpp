// Each schema the page's types are written from says what its to_json gives: the same keys in
// the same order, each value of the stated type.
#include "shell/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "src/audio.h"
#include "src/commands/norik.h"
#include "src/frontmost.h"
#include "src/hotkey.h"
#include "src/paste.h"
#include "src/sidecar.h"
#include "src/system.h"

using shell::json;

namespace {

// Whether `value` is of `type`, written as alternatives joined by " | ": string, number,
// boolean, null or a quoted text.
bool of_type(const json& value, std::string_view type) {
  // Takes one alternative off the front per round. For "string | null" and a null value, the first
  // round tests "string" and fails, the second tests "null" and returns true.
  while (!type.empty()) {
    const size_t bar = type.find(" | ");
    // Without a bar the count is npos, which takes the whole remainder as the last alternative.
    const std::string_view one = type.substr(0, bar);
    // A quoted alternative matches only a string equal to the text between its quotes; the size
    // check keeps a lone quote character from being cut to a wrong length.
    if ((one == "string" && value.is_string()) || (one == "number" && value.is_number()) ||
        (one == "boolean" && value.is_boolean()) || (one == "null" && value.is_null()) ||
        (one.size() >= 2 && one.front() == '"' && value.is_string() &&
         value.get<std::string>() == one.substr(1, one.size() - 2)))
      return true;
    // Skips the three characters of " | ", or empties the view after the last alternative, which
    // ends the loop.
    type = bar == std::string_view::npos ? std::string_view{} : type.substr(bar + 3);
  }
  return false;
}

// Compares by position, so a key that is present but out of its place fails as well.
void expect_matches(const shell::Schema& schema, const json& produced) {
  // Adds the schema's name and the produced JSON to any failure below, since many calls share
  // these checks.
  SCOPED_TRACE(std::string(schema.name) + " " + produced.dump());
  ASSERT_TRUE(produced.is_object());
  // Must stop here on a mismatch: the loop indexes schema.fields by the position in the JSON, and
  // equal sizes keep that index in range.
  ASSERT_EQ(produced.size(), schema.fields.size());
  size_t i = 0;
  for (const auto& [key, value] : produced.items()) {
    EXPECT_EQ(key, schema.fields[i].key);
    EXPECT_TRUE(of_type(value, schema.fields[i].type)) << key << ": " << schema.fields[i].type;
    ++i;
  }
}

// A type with several alternatives needs a sample for each form it can take, hence the paste
// outcome with and without an error text and the hotkey event in both states.
TEST(Schema, EachSchemaIsWhatItsToJsonGives) {
  expect_matches(audio::kRecordingResultSchema, audio::to_json({"AAA=", 16000, 1, 2, 3, 48000, 2}));
  expect_matches(sidecar::kBackendInfoSchema, sidecar::to_json({"token", "1.0", 8080}));
  expect_matches(paste::kPasteOutcomeSchema, paste::to_json({true, std::nullopt}));
  expect_matches(paste::kPasteOutcomeSchema, paste::to_json({false, "no focus"}));
  expect_matches(frontmost::kFrontmostAppSchema, frontmost::to_json({"org.example", "Example"}));
  expect_matches(commands::kSystemInfoSchema,
                 commands::to_json(commands::SystemInfo{"linux", "x86_64", "1.0"}));
  expect_matches(hotkey::kHotkeyEventSchema, hotkey::HotkeyEvent{"pressed", "combo"}.to_json());
  expect_matches(hotkey::kHotkeyEventSchema, hotkey::HotkeyEvent{"released", "combo"}.to_json());
  expect_matches(commands::kLoopbackResultSchema,
                 commands::to_json(commands::NorikLoopbackAuthorizeResult{"c", "s", "http://x"}));
}

}  // namespace
