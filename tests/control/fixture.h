// The control-verb tests' fixture: the simulated desktop selected and reset, a headless
// application, and a registry holding the simulated desktop's verbs.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/platform.h"
#include "platform/sim/audio.h"
#include "platform/sim/hotkeys.h"
#include "platform/sim/opener.h"
#include "shell/app.h"
#include "shell/headless.h"
#include "src/control.h"
#include "tests/support/test_app.h"

namespace talvo_test {

using shell::json;

// Reset the desktop and the event taps, whose headers cannot share one source file.
void reset_desktop();
void reset_taps();

class ControlSim : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::select(platform::Kind::Sim);
    reset_desktop();
    reset_taps();
    platform::sim::hotkeys().reset();
    platform::sim::opener().reset();
    platform::sim::audio_host().reset();
    app = testing_support::headless_app();
    control::add_sim_verbs(registry);
  }

  // The reply to one request.
  json call(const std::string& verb, json params = json::object()) {
    json request = {{"id", 7}, {"verb", verb}, {"params", std::move(params)}};
    json reply = json::parse(control::handle_line(*app, registry, request.dump()));
    EXPECT_EQ(reply["id"], 7);
    return reply;
  }
  json ok(const std::string& verb, json params = json::object()) {
    json reply = call(verb, std::move(params));
    EXPECT_TRUE(reply["ok"].get<bool>()) << verb << ": " << reply.dump();
    return reply.value("result", json());
  }
  std::string error(const std::string& verb, json params = json::object()) {
    json reply = call(verb, std::move(params));
    EXPECT_FALSE(reply["ok"].get<bool>()) << verb << ": " << reply.dump();
    return reply.value("error", "");
  }

  std::unique_ptr<shell::App> app;
  control::Registry registry;
};

}  // namespace talvo_test
