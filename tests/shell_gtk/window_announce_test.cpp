/*
 * Runs a table of messages through announcement_text and compares each result with the expected
 * text, or with nullopt where a message has nothing to say or is not valid UTF-8.
 */
#include "shell/gtk/window_announce.h"

#include <gtest/gtest.h>

#include <string>

namespace shell::gtk {
namespace {

TEST(WindowAnnounce, TextOfALiveRegionMessage) {
  const std::string long_text(kAnnouncementMaxChars + 40, 'a');
  // One character below the limit, then a blank and two letters: the cut falls right after the
  // blank, which is dropped, so one letter fewer than the limit stays before the ellipsis.
  const std::string cyrillic_long = std::string(kAnnouncementMaxChars - 1, 'b') + " ёж";
  struct Case {
    const char* name;
    std::string message;
    std::optional<std::string> said;
  } cases[] = {
      {"plain", "Запись, RU", "Запись, RU"},
      {"white space made one blank", "  Auth не принят.\n\tСессия\u00a0истекла  ",
       "Auth не принят. Сессия истекла"},
      {"empty", "", std::nullopt},
      {"white space only", " \n\u2003 ", std::nullopt},
      {"not UTF-8", "Запись \xff", std::nullopt},
      {"cut with an ellipsis", long_text, std::string(kAnnouncementMaxChars, 'a') + "…"},
      // Counted in characters, and no blank before the ellipsis.
      {"cut at a blank", cyrillic_long, std::string(kAnnouncementMaxChars - 1, 'b') + "…"},
      {"at the limit", std::string(kAnnouncementMaxChars, 'c'),
       std::string(kAnnouncementMaxChars, 'c')},
  };
  for (const Case& c : cases) EXPECT_EQ(announcement_text(c.message), c.said) << c.name;
}

}  // namespace
}  // namespace shell::gtk
