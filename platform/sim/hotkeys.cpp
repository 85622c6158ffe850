/*
 * Keeps one table of key combinations for all connected clients and routes simulated presses to
 * the client that registered them. A client forwards its calls to the shared registry with its own
 * address as owner, and the registry looks up the combination's owner, then that owner's handler.
 * One mutex guards the tables, and handlers are called after it is released.
 */
#include "platform/sim/hotkeys.h"

#include <algorithm>

namespace platform::sim {

class SimClient final : public GlobalHotkeys {
 public:
  explicit SimClient(SimHotkeys& desktop) : desktop_(desktop) {}
  // The address serves as the owner key, so entries and handler must go before another client
  // could be allocated at the same address.
  ~SimClient() override { desktop_.disconnect(this); }
  void set_handler(Handler handler) override {
    std::lock_guard lock(desktop_.mutex_);
    auto& hs = desktop_.handlers_;
    // Removing the old handler first keeps at most one per client.
    std::erase_if(hs, [&](const auto& h) { return h.first == this; });
    hs.emplace_back(this, std::move(handler));
  }
  Status register_combo(const KeyCombo& combo) override {
    return desktop_.do_register(this, combo);
  }
  Status unregister_combo(const KeyCombo& combo) override {
    return desktop_.do_unregister(this, combo);
  }

 private:
  SimHotkeys& desktop_;
};

std::unique_ptr<GlobalHotkeys> SimHotkeys::connect() { return std::make_unique<SimClient>(*this); }

Status SimHotkeys::do_register(const void* owner, const KeyCombo& combo) {
  std::lock_guard lock(mutex_);
  // Logged before the checks, so refused calls appear too.
  calls_.push_back("register " + describe(combo));
  if (std::ranges::find(other_, combo) != other_.end()) {
    return fail(describe(combo) + " is held by another application");
  }
  for (const auto& e : entries_) {
    // A combination has one owner at most; even the client that holds it cannot register it twice.
    if (e.combo == combo) return fail(describe(combo) + " is already registered");
  }
  entries_.push_back({owner, combo});
  return {};
}

Status SimHotkeys::do_unregister(const void* owner, const KeyCombo& combo) {
  std::lock_guard lock(mutex_);
  calls_.push_back("unregister " + describe(combo));
  // A planned failure leaves the registration in place. With a count of 2, two calls fail and the
  // third reaches the lookup.
  if (unregister_failures_ > 0) {
    --unregister_failures_;
    return fail(unregister_failure_);
  }
  // The owner must match as well, so a client cannot release another's combination.
  auto it = std::ranges::find_if(
      entries_, [&](const Entry& e) { return e.owner == owner && e.combo == combo; });
  if (it == entries_.end()) return fail(describe(combo) + " is not registered");
  entries_.erase(it);
  return {};
}

void SimHotkeys::disconnect(const void* owner) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.owner == owner; });
  std::erase_if(handlers_, [&](const auto& h) { return h.first == owner; });
}

// Returns true once a registration matches, even if its client has set no handler.
bool SimHotkeys::deliver(const KeyCombo& combo, KeyState state) {
  GlobalHotkeys::Handler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = std::ranges::find_if(entries_, [&](const Entry& e) { return e.combo == combo; });
    if (it == entries_.end()) return false;
    for (const auto& [owner, fn] : handlers_) {
      if (owner == it->owner) handler = fn;
    }
  }
  // Called outside the lock: the handler may register or unregister combinations.
  if (handler) handler(combo, state);
  return true;
}

bool SimHotkeys::press(const KeyCombo& combo) { return deliver(combo, KeyState::Pressed); }
bool SimHotkeys::release(const KeyCombo& combo) { return deliver(combo, KeyState::Released); }

// Blocks later registrations only; an existing one stays and still receives presses.
void SimHotkeys::hold_by_other_application(const KeyCombo& combo) {
  std::lock_guard lock(mutex_);
  other_.push_back(combo);
}
void SimHotkeys::release_by_other_application(const KeyCombo& combo) {
  std::lock_guard lock(mutex_);
  std::erase(other_, combo);
}
void SimHotkeys::fail_unregister(std::string message, int count) {
  std::lock_guard lock(mutex_);
  unregister_failure_ = std::move(message);
  unregister_failures_ = count;
}

std::vector<KeyCombo> SimHotkeys::registered() const {
  std::lock_guard lock(mutex_);
  std::vector<KeyCombo> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.combo);
  return out;
}
std::vector<std::string> SimHotkeys::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}
// Handlers are kept, so connected clients can register again without setting one anew.
void SimHotkeys::reset() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  other_.clear();
  calls_.clear();
  unregister_failure_.clear();
  unregister_failures_ = 0;
}

SimHotkeys& hotkeys() {
  static auto* instance = new SimHotkeys();  // outlives every application of the process
  return *instance;
}

}  // namespace platform::sim
