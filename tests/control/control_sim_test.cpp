// The simulated desktop's verbs on the control channel, driven through handle_line as the
// socket would: each verb reaches its facility, and bad requests get an error.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/platform.h"
#include "platform/sim/audio.h"
#include "platform/sim/desktop.h"
#include "platform/sim/hotkeys.h"
#include "platform/sim/opener.h"
#include "tests/control/fixture.h"

namespace {

using shell::json;
using talvo_test::ControlSim;

// The client registers as the application would, and the verbs play the user's keys; the handler's
// record shows what arrived and in which order.
TEST_F(ControlSim, HotkeysReachTheRegistrationInPressReleaseOrder) {
  auto client = platform::sim::hotkeys().connect();
  std::vector<std::string> seen;
  client->set_handler([&](const platform::KeyCombo& combo, platform::KeyState state) {
    seen.push_back(platform::describe(combo) +
                   (state == platform::KeyState::Pressed ? " down" : " up"));
  });
  // CmdOrCtrl is Command on the simulated desktop.
  ASSERT_TRUE(client->register_combo({platform::kSuper | platform::kShift, "Space"}));

  // "delivered" tells whether a registration matched. Here CmdOrCtrl becomes kSuper, which with
  // Shift and Space is the registered combination.
  EXPECT_EQ(ok("hotkeys.press", {{"shortcut", "CmdOrCtrl+Shift+Space"}}),
            (json{{"delivered", true}}));
  // Another order, another case and the name "cmd" still give the same combination.
  EXPECT_EQ(ok("hotkeys.release", {{"shortcut", "shift+cmd+space"}}), (json{{"delivered", true}}));
  // A valid shortcut that nobody registered is no error: the reply says false and the handler is
  // not called, so two entries remain.
  EXPECT_EQ(ok("hotkeys.press", {{"shortcut", "Alt+KeyC"}}), (json{{"delivered", false}}));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].ends_with(" down"));
  EXPECT_TRUE(seen[1].ends_with(" up"));

  EXPECT_EQ(error("hotkeys.press"), "shortcut missing");
  EXPECT_EQ(error("hotkeys.release", {{"shortcut", 5}}), "shortcut must be a string");
  // Only the presence of an error is checked here, not its wording.
  EXPECT_FALSE(error("hotkeys.press", {{"shortcut", "Shift+Nope"}}).empty());
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(ControlSim, TextFieldsSelectionAndTimeline) {
  auto& desk = platform::sim::desktop();
  // Without a pid the verb makes a new application, puts it in front and answers with its pid.
  json app1 = ok("desktop.app", {{"bundleId", "com.example.notes"},
                                 {"name", "Notes"},
                                 {"role", "AXTextArea"},
                                 {"value", "ab"}});
  int64_t pid = app1["pid"].get<int64_t>();
  EXPECT_EQ(desk.frontmost(), pid);
  auto element = desk.focused_element(pid);
  ASSERT_TRUE(element);
  EXPECT_EQ(element->role, "AXTextArea");
  // Without a pid the value is read from the frontmost application.
  EXPECT_EQ(ok("desktop.value"), "ab");

  // Typed text lands at the caret (the end).
  auto source = platform::keyboard().create_source();
  ASSERT_TRUE(source);
  auto typed = (*source)->create_keyboard_event(platform::kKeyCodeA, true);
  ASSERT_TRUE(typed);
  // The string set on the event wins over its key code: the A key types "ж", and "ab" becomes
  // "abж".
  typed->set_unicode_string(u"ж");
  platform::keyboard().post(*typed);
  EXPECT_EQ(ok("desktop.value", {{"pid", pid}}), "abж");

  ok("desktop.selection", {{"start", 0}, {"length", 1}});
  EXPECT_EQ(desk.focused_element(pid)->selection_start, 0u);
  EXPECT_EQ(desk.focused_element(pid)->selection_length, 1u);
  // The text is three characters long. Start 3 is its very end, so a length of 2 would reach 5 and
  // is refused.
  EXPECT_EQ(error("desktop.selection", {{"start", 3}, {"length", 2}}),
            "selection is outside the text");
  EXPECT_EQ(error("desktop.selection", {{"start", 0}}), "length missing");

  // A second application takes the front; the first one is refocused by pid.
  json app2 = ok("desktop.app", {{"role", "AXSlider"}, {"value", 0.25}});
  // A numeric value comes back as a number, not as text.
  EXPECT_EQ(ok("desktop.value"), 0.25);
  EXPECT_NE(app2["pid"], app1["pid"]);
  // A known pid replaces that application's focused field and brings it to the front again. An
  // unknown pid, as below, is an error and makes no application.
  ok("desktop.app", {{"pid", pid}, {"role", "AXTextField"}, {"value", "new"}});
  EXPECT_EQ(desk.frontmost(), pid);
  EXPECT_EQ(ok("desktop.value"), "new");
  EXPECT_EQ(error("desktop.app", {{"pid", 99999}}), "no application with pid 99999");
  EXPECT_EQ(error("desktop.app", {{"value", true}}), "value must be a string or a number");
  EXPECT_EQ(error("desktop.value", {{"pid", "x"}}), "pid must be a whole number");

  // The timeline moves only through the verb. After 49 ms the callback set for 50 has not run; one
  // more millisecond reaches the due time exactly, and that is enough to run it.
  bool ran = false;
  desk.at(std::chrono::milliseconds(50), [&] { ran = true; });
  EXPECT_EQ(ok("desktop.advance", {{"ms", 49}}), (json{{"nowMs", 49.0}}));
  EXPECT_FALSE(ran);
  ok("desktop.advance", {{"ms", 1}});
  EXPECT_TRUE(ran);
  EXPECT_EQ(error("desktop.advance"), "ms missing");
  EXPECT_EQ(error("desktop.advance", {{"ms", -1}}), "ms is out of range");

  // With nothing in front and no pid given there is no field to read, so the verb fails instead of
  // answering null.
  desk.clear_frontmost();
  EXPECT_EQ(error("desktop.value"), "no application is frontmost");
}

TEST_F(ControlSim, ClipboardAndOpener) {
  // An empty clipboard answers null, which keeps it apart from a clipboard holding an empty text.
  EXPECT_EQ(ok("clipboard.get"), nullptr);
  ok("clipboard.set", {{"text", "привет"}});
  // std::get throws if the content is of another kind, so this also checks that the verb stored
  // plain text.
  EXPECT_EQ(std::get<std::string>(platform::sim::desktop().clipboard_content()), "привет");
  EXPECT_EQ(ok("clipboard.get"), "привет");
  EXPECT_EQ(error("clipboard.set"), "text missing");

  EXPECT_EQ(ok("opener.opened"), json::array());
  // The simulated opener records what it is asked to open, and the verb lists it in the order of
  // the calls.
  ASSERT_TRUE(platform::sim::opener().open_detached("https://example.com/a"));
  ASSERT_TRUE(platform::sim::opener().open_detached("/tmp/b.txt"));
  EXPECT_EQ(ok("opener.opened"), (json{"https://example.com/a", "/tmp/b.txt"}));
}

TEST_F(ControlSim, MicrophonesPlayAndVanish) {
  auto& host = platform::sim::audio_host();
  json sine = ok("mic.add", {{"name", "Desk Mic"}, {"hz", 440}, {"rate", 16000}});
  size_t id = sine["id"].get<size_t>();
  auto devices = host.devices();
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  // The first microphone added becomes the default input.
  EXPECT_EQ(host.default_input_device(), (*devices)[0]);

  // A WAV file gives its own rate; a missing one adds nothing.
  std::string wav = ::testing::TempDir() + "control_sim_test.wav";
  {
    // The inner scope closes the stream, so the whole file is on disk before mic.add reads it. The
    // helpers write integers in the host's byte order, and WAV needs little-endian.
    std::ofstream out(wav, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 36 bytes of remaining header and 8 of
    // samples.
    u32(36 + 8);
    out.write("WAVEfmt ", 8);
    u32(16);
    // PCM, one channel, 8000 frames a second. With 2 bytes a frame that makes 16000 bytes a
    // second, and the last two fields are the 2-byte frame and 16 bits a sample.
    u16(1);
    u16(1);
    u32(8000);
    u32(16000);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(8);
    for (int16_t s : {0, 1000, -1000, 0}) u16(uint16_t(s));
  }
  json file = ok("mic.add", {{"name", "File"}, {"wav", wav}});
  EXPECT_NE(file["id"], sine["id"]);
  // The same path is used again once the file is gone, so the next failure is due to the missing
  // file alone. The count of 2 shows that no half-made device was left.
  std::remove(wav.c_str());
  EXPECT_FALSE(error("mic.add", {{"name", "Gone"}, {"wav", wav}}).empty());
  EXPECT_EQ(host.devices()->size(), 2u);

  EXPECT_EQ(error("mic.add", {{"hz", 440}}), "name missing");
  // Neither source and both sources get the same error.
  EXPECT_EQ(error("mic.add", {{"name", "x"}}), "give exactly one of hz and wav");
  EXPECT_EQ(error("mic.add", {{"name", "x"}, {"hz", 440}, {"wav", "/a.wav"}}),
            "give exactly one of hz and wav");
  EXPECT_EQ(error("mic.add", {{"name", "x"}, {"hz", 440}, {"channels", 0}}),
            "channels is out of range");

  // Only the named device goes. Its id is not valid a second time, although another microphone is
  // still there.
  ok("mic.vanish", {{"id", id}});
  EXPECT_EQ(host.devices()->size(), 1u);
  EXPECT_EQ(error("mic.vanish", {{"id", id}}), "no microphone with id " + std::to_string(id));
  EXPECT_EQ(error("mic.vanish"), "id missing");
}

TEST_F(ControlSim, UnknownVerbAndBadParams) {
  EXPECT_EQ(error("desktop.nope"), "unknown verb desktop.nope");
  // The array is refused for its shape before the verb looks for its text; otherwise the error
  // would be "text missing".
  json reply = json::parse(
      control::handle_line(*app, registry, R"({"id":1,"verb":"clipboard.set","params":[1]})"));
  EXPECT_EQ(reply["error"], "params are not an object");
}

}  // namespace

namespace talvo_test {
// Defined here because this source file includes the desktop's header; the fixture's SetUp calls
// it before each test.
void reset_desktop() { platform::sim::desktop().reset(); }
}  // namespace talvo_test
