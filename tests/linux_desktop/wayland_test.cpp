// In a Wayland session (CTest sets WAYLAND_DISPLAY for this binary) every facility of the
// desktop refuses with a message naming X11, instead of doing nothing; and the AT-SPI role table.
#include <atspi/atspi-constants.h>
#include <gtest/gtest.h>

#include "platform/facilities.h"
#include "platform/linux/atspi_accessibility.h"
#include "platform/linux/x11_desktop.h"
#include "src/frontmost.h"
#include "src/paste.h"

namespace {

// Looks for both names: the message has to say what is in the way and what would work instead. The
// whole message is printed on failure.
void expect_refusal(const std::string& message) {
  EXPECT_NE(message.find("Wayland"), std::string::npos) << message;
  EXPECT_NE(message.find("X11"), std::string::npos) << message;
}

TEST(Wayland, EveryFacilityRefusesNamingX11) {
  // The test means nothing in another session, so a wrong one stops it here.
  ASSERT_EQ(platform::x11::detect_session(), platform::x11::Session::Wayland);
  auto source = platform::keyboard().create_source();
  ASSERT_FALSE(source);
  expect_refusal(source.error());
  auto clipboard = platform::clipboard().open();
  ASSERT_FALSE(clipboard);
  expect_refusal(clipboard.error());
  auto taps = platform::event_taps().available();
  ASSERT_FALSE(taps);
  expect_refusal(taps.error());
  auto hotkeys = platform::make_global_hotkeys()->register_combo({platform::kControl, "KeyC"});
  ASSERT_FALSE(hotkeys);
  expect_refusal(hotkeys.error());

  // The core's commands carry the refusal to the page.
  auto pasted = paste::paste_text("text", false, std::nullopt);
  ASSERT_FALSE(pasted);
  // rfind with position 0 matches at the start only, so this checks a prefix. The paste command
  // puts its own step in front and keeps the clipboard's message, which is why the refusal is
  // still found below.
  EXPECT_EQ(pasted.error().rfind("clipboard open: ", 0), 0u) << pasted.error();
  expect_refusal(pasted.error());
  // This call has no error to carry a message; the refusal shows as an empty result.
  EXPECT_EQ(frontmost::current(), std::nullopt);
}

TEST(AtspiRoles, MapOntoTheAccessibilityRoleNames) {
  using platform::x11::AxRoles;
  using platform::x11::map_atspi_role;
  // One AT-SPI role with the state that can change its mapping; `expected` holds the role name
  // and, for the password field, a second, more specific one.
  struct Case {
    uint32_t role;
    bool editable, multi_line, has_text;
    AxRoles expected;
  };
  // The state decides as much as the role. ATSPI_ROLE_TEXT gives a field when editable on one
  // line, an area when editable on several, and static text when not editable, even with several
  // lines. A terminal is an area without being editable, and a combo box turns into a pop-up
  // button once it is neither editable nor has text.
  const Case cases[] = {
      {ATSPI_ROLE_TEXT, true, false, true, {"AXTextField", std::nullopt}},
      {ATSPI_ROLE_TEXT, true, true, true, {"AXTextArea", std::nullopt}},
      {ATSPI_ROLE_TEXT, false, true, true, {"AXStaticText", std::nullopt}},
      {ATSPI_ROLE_ENTRY, true, false, true, {"AXTextField", std::nullopt}},
      {ATSPI_ROLE_PASSWORD_TEXT, true, false, true, {"AXTextField", "AXSecureTextField"}},
      {ATSPI_ROLE_TERMINAL, false, true, true, {"AXTextArea", std::nullopt}},
      {ATSPI_ROLE_COMBO_BOX, true, false, true, {"AXComboBox", std::nullopt}},
      {ATSPI_ROLE_COMBO_BOX, false, false, false, {"AXPopUpButton", std::nullopt}},
      {ATSPI_ROLE_PUSH_BUTTON, false, false, false, {"AXButton", std::nullopt}},
      {ATSPI_ROLE_CHECK_BOX, false, false, false, {"AXCheckBox", std::nullopt}},
      {ATSPI_ROLE_MENU_ITEM, false, false, false, {"AXMenuItem", std::nullopt}},
      {ATSPI_ROLE_LABEL, false, false, true, {"AXStaticText", std::nullopt}},
      // A web page's content-editable area, and a page that is only read.
      {ATSPI_ROLE_SECTION, true, true, true, {"AXTextArea", std::nullopt}},
      {ATSPI_ROLE_DOCUMENT_WEB, false, false, true, {"AXWebArea", std::nullopt}},
      {ATSPI_ROLE_PANEL, false, false, false, {"AXGroup", std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map_atspi_role(c.role, c.editable, c.multi_line, c.has_text), c.expected)
        << "role " << c.role << " editable " << c.editable;
  }
}

}  // namespace
