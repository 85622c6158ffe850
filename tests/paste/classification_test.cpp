// Which focused element counts as a text field, what value it reports, and whether a pasted
// text can be seen in it.
#include "tests/paste/desktop_fixture.h"

namespace talvo_test {
namespace {

using paste::EditableStatus;

// Puts made-up elements into the simulated focus and checks how the paste code judges them. The
// status answer depends first on Accessibility trust, then on whether a focused element can be
// reached, and last on that element's role and subrole. The value is read separately, through a
// buffer of fixed size, and is absent when it is not text, cannot be read or does not fit. That
// optional value is what paste_applied searches for the pasted text, so limits on reading carry
// over into its answer.
struct StatusCase {
  const char* name;
  std::optional<std::string> role;
  std::optional<std::string> subrole;
  EditableStatus expected;
};

class Classification : public DesktopTest {};

TEST_F(Classification, RolesAndSubroles) {
  // Either attribute is enough for Editable: a search subrole makes a group editable, and a secure
  // subrole works without a role. Buttons and static text are a definite no. Other roles, such as
  // a web area or a group, stay Unknown, which matters because the clipboard path still sends its
  // keystroke to an Unknown target but not to a definite no.
  const StatusCase cases[] = {
      {"text field", "AXTextField", std::nullopt, EditableStatus::Editable},
      {"text area", "AXTextArea", std::nullopt, EditableStatus::Editable},
      {"text view", "AXTextView", std::nullopt, EditableStatus::Editable},
      {"combo box", "AXComboBox", std::nullopt, EditableStatus::Editable},
      {"password field", "AXTextField", "AXSecureTextField", EditableStatus::Editable},
      {"search field", "AXTextField", "AXSearchField", EditableStatus::Editable},
      {"search subrole on a group", "AXGroup", "AXSearchField", EditableStatus::Editable},
      {"secure subrole without role", std::nullopt, "AXSecureTextField", EditableStatus::Editable},
      {"other subrole without role", std::nullopt, "AXStandardWindow", EditableStatus::Unknown},
      {"neither", std::nullopt, std::nullopt, EditableStatus::Unknown},
      {"push button", "AXButton", std::nullopt, EditableStatus::NoFocusedTextField},
      {"static text", "AXStaticText", std::nullopt, EditableStatus::NoFocusedTextField},
      {"pop-up button", "AXPopUpButton", std::nullopt, EditableStatus::NoFocusedTextField},
      {"web area", "AXWebArea", std::nullopt, EditableStatus::Unknown},
      {"group", "AXGroup", std::nullopt, EditableStatus::Unknown},
      {"role compared by case", "axtextfield", std::nullopt, EditableStatus::Unknown},
  };
  int64_t pid = front_app("com.example.app");
  for (const auto& c : cases) {
    ElementSpec e;
    e.role = c.role;
    e.subrole = c.subrole;
    desk().focus(pid, e);
    EXPECT_EQ(paste::focused_editable_status(), c.expected) << c.name;
  }
}

TEST_F(Classification, TrustAndFocusComeFirst) {
  int64_t pid = front_app("com.example.app");
  desk().focus(pid, text_field("hi"));
  EXPECT_EQ(paste::focused_editable_status(), EditableStatus::Editable);

  // The text field keeps the focus here, yet missing trust reports NoFocusedTextField, the same
  // answer as for a button, and hides the value too. Each setting is put back before the next
  // step, so that one cause is tested at a time.
  desk().set_trusted(false);
  EXPECT_EQ(paste::focused_editable_status(), EditableStatus::NoFocusedTextField);
  EXPECT_EQ(paste::focused_field_value(), std::nullopt);
  desk().set_trusted(true);

  // Without a system-wide element the focus cannot be asked for, which counts the same as nothing
  // being focused.
  desk().set_system_wide_available(false);
  EXPECT_EQ(paste::focused_editable_status(), EditableStatus::NoFocusedUiElement);
  desk().set_system_wide_available(true);

  desk().focus_nothing(pid);
  EXPECT_EQ(paste::focused_editable_status(), EditableStatus::NoFocusedUiElement);
  desk().clear_frontmost();
  EXPECT_EQ(paste::focused_editable_status(), EditableStatus::NoFocusedUiElement);
}

// These words also appear in the log as preflight= and preflight_after=, and "no focused text
// field" is a fallback reason as well, so a new wording changes those too.
TEST_F(Classification, StatusNames) {
  EXPECT_EQ(paste::status_name(EditableStatus::Editable), "editable");
  EXPECT_EQ(paste::status_name(EditableStatus::NoFocusedTextField), "no focused text field");
  EXPECT_EQ(paste::status_name(EditableStatus::NoFocusedUiElement), "no focused ui element");
  EXPECT_EQ(paste::status_name(EditableStatus::Unknown), "unknown");
}

TEST_F(Classification, FieldValue) {
  struct Case {
    const char* name;
    platform::sim::ElementValue value;
    bool readable;
    std::optional<std::string> expected;
  };
  // Empty text is a value, while a number or a missing value is none. The buffer holds 512 bytes
  // with the closing NUL, so 511 bytes fit and 512 give no value instead of a shortened one. The
  // length 5 keeps the NUL inside the string, and the split literals stop the hex escapes from
  // swallowing the "b", which is a hex digit.
  const Case cases[] = {
      {"text", std::string("hello world"), true, "hello world"},
      {"empty text", std::string(), true, ""},
      {"number (a slider)", 0.5, true, std::nullopt},
      {"no value", std::monostate{}, true, std::nullopt},
      {"unreadable", std::string("secret"), false, std::nullopt},
      {"511 bytes fit", std::string(511, 'a'), true, std::string(511, 'a')},
      {"512 bytes do not", std::string(512, 'a'), true, std::nullopt},
      {"600 bytes", std::string(600, 'a'), true, std::nullopt},
      {"up to the first NUL", std::string("ab\0cd", 5), true, "ab"},
      {"invalid UTF-8 replaced",
       std::string("a\xff"
                   "b"),
       true,
       "a\xEF\xBF\xBD"
       "b"},
  };
  int64_t pid = front_app("com.example.app");
  for (const auto& c : cases) {
    ElementSpec e = text_field();
    e.value = c.value;
    e.value_readable = c.readable;
    desk().focus(pid, e);
    EXPECT_EQ(paste::focused_field_value(), c.expected) << c.name;
  }
}

TEST_F(Classification, AttributeNameWithNulReadsNothing) {
  int64_t pid = front_app("com.example.app");
  desk().focus(pid, text_field("x"));
  auto system_wide = platform::accessibility().create_system_wide();
  ASSERT_TRUE(system_wide);
  namespace ax = paste::macos_focused_editable_status;
  EXPECT_TRUE(ax::copy_attr(*system_wide, "AXFocusedUIElement"));
  // The name has 18 characters, so length 19 takes in the NUL. The lookup must fail instead of
  // quietly reading the name up to the NUL.
  EXPECT_FALSE(ax::copy_attr(*system_wide, std::string_view("AXFocusedUIElement\0", 19)));
}

TEST_F(Classification, RolesReadThroughA128ByteBuffer) {
  int64_t pid = front_app("com.example.app");
  // Asks for the focused element anew at each call, so it follows the latest desk().focus().
  // Something must be focused, because the result is used unchecked.
  auto element = [] {
    auto system_wide = platform::accessibility().create_system_wide();
    auto focused =
        paste::macos_focused_editable_status::copy_attr(*system_wide, "AXFocusedUIElement");
    return std::get<platform::AxElement>(*focused);
  };
  // 127 bytes and the NUL fill the 128-byte buffer exactly; a role of 128 bytes is one too long
  // and reads as absent.
  for (size_t length : {127u, 128u}) {
    ElementSpec e;
    e.role = std::string(length, 'r');
    desk().focus(pid, e);
    auto role = paste::macos_focused_editable_status::copy_string_attr(element(), "AXRole");
    EXPECT_EQ(role.has_value(), length == 127) << length;
  }
  ElementSpec numeric;
  numeric.role = "AXSlider";
  numeric.value = 3.0;
  desk().focus(pid, numeric);
  EXPECT_EQ(paste::macos_focused_editable_status::copy_string_attr(element(), "AXValue"),
            std::nullopt);
}

TEST(PasteApplied, Table) {
  struct Case {
    std::optional<std::string> value;
    std::string text;
    bool expected;
  };
  // The match is a case-sensitive substring search. Empty text counts as applied even when no
  // value could be read, whereas any other text needs a value.
  const Case cases[] = {
      {"hello world", "lo w", true},
      {"hello world", "Hello", false},
      {"hello world", "", true},
      {std::nullopt, "", true},
      {std::nullopt, "a", false},
      {"", "a", false},
      {"abc", "abc", true},
      {"ab", "abc", false},
      // U+FEFF after each emoji in the field's read-back, or in the text, is no difference.
      {"a\U0001F600\uFEFF b\U0001F44D\uFEFF", "a\U0001F600 b\U0001F44D", true},
      {"a\U0001F600 b", "a\U0001F600\uFEFF b", true},
      {"a\uFEFFb", "ab ", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(paste::paste_applied(c.value, c.text), c.expected)
        << c.value.value_or("<none>") << " / " << c.text;
}

TEST_F(Classification, LongFieldNeverShowsThePaste) {
  int64_t pid = front_app("com.example.app");
  // 590 + 8 = 598 bytes exceed the value buffer, so no value comes back and the paste counts as
  // not seen although the field holds it. A false answer therefore does not prove that the paste
  // failed.
  desk().focus(pid, text_field(std::string(590, 'a') + "dictated"));
  EXPECT_FALSE(paste::paste_applied(paste::focused_field_value(), "dictated"));
}

}  // namespace
}  // namespace talvo_test
