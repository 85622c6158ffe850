// The simulated desktop's global key registrations. Each application connects once and
// registers combinations; a test presses and releases combinations as the user would, and the
// press reaches the handler of the application that registered it. A test can make another
// application hold a combination, which then cannot be registered, and can make releasing a
// registration fail.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/hotkeys.h"

namespace platform::sim {

class SimHotkeys final : public HotkeyRegistrar {
 public:
  // A new application's registrar; its registrations end with it.
  std::unique_ptr<GlobalHotkeys> connect() override;

  // The user presses or releases a combination. True when a registration received it.
  bool press(const KeyCombo& combo);
  bool release(const KeyCombo& combo);

  // Another application takes or gives back a combination.
  void hold_by_other_application(const KeyCombo& combo);
  void release_by_other_application(const KeyCombo& combo);
  // The next `count` releases of a registration fail with `message`.
  void fail_unregister(std::string message, int count = 1);

  // Every combination registered by a connected application, in registration order.
  std::vector<KeyCombo> registered() const;
  // Register and unregister calls made by applications, as "register Super+Alt+KeyC" lines.
  std::vector<std::string> calls() const;
  void reset();

 private:
  friend class SimClient;
  struct Entry {
    const void* owner;
    KeyCombo combo;
  };
  Status do_register(const void* owner, const KeyCombo& combo);
  Status do_unregister(const void* owner, const KeyCombo& combo);
  void disconnect(const void* owner);
  bool deliver(const KeyCombo& combo, KeyState state);

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::vector<KeyCombo> other_;
  std::vector<std::string> calls_;
  std::vector<std::pair<const void*, GlobalHotkeys::Handler>> handlers_;
  std::string unregister_failure_;
  int unregister_failures_ = 0;
};

SimHotkeys& hotkeys();

}  // namespace platform::sim
