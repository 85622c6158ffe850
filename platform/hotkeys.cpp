#include "platform/hotkeys.h"

#include "platform/linux/x11_hotkeys.h"
#include "platform/platform.h"
#ifdef TALVO_WITH_SIM
#include "platform/sim/hotkeys.h"
#endif

namespace platform {

std::string describe(const KeyCombo& combo) {
  std::string out;
  if (combo.modifiers & kSuper) out += "Super+";
  if (combo.modifiers & kControl) out += "Control+";
  if (combo.modifiers & kAlt) out += "Alt+";
  if (combo.modifiers & kShift) out += "Shift+";
  return out + combo.code;
}

namespace {

// The registrar of a desktop without global key registrations.
class UnavailableHotkeys final : public GlobalHotkeys {
 public:
  explicit UnavailableHotkeys(std::string reason) : reason_(std::move(reason)) {}
  void set_handler(Handler /*handler*/) override {}
  Status register_combo(const KeyCombo& /*combo*/) override { return fail(reason_); }
  Status unregister_combo(const KeyCombo& /*combo*/) override { return fail(reason_); }

 private:
  std::string reason_;
};

}  // namespace

std::unique_ptr<GlobalHotkeys> make_global_hotkeys() {
#ifdef TALVO_WITH_SIM
  if (selected() == Kind::Sim) return sim::hotkeys().connect();
#endif
  std::string why_not;
  if (auto x11 = make_x11_global_hotkeys(&why_not)) return x11;
  return std::make_unique<UnavailableHotkeys>(why_not);
}

}  // namespace platform
