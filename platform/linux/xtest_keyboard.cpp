#include "platform/linux/xtest_keyboard.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ranges>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/handle.h"
#include "platform/linux/typing_plan.h"

namespace platform::x11 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using typing::Slot;
using typing::Sym;

void free_keyboard(XkbDescPtr xkb) { XkbFreeKeyboard(xkb, 0, True); }
using XkbMap = Handle<XkbDescRec, free_keyboard>;

// Every empty keycode up to this many serves as a spare.
constexpr size_t kMaxSpare = 64;
// After a mapping change, clients fetch the new map when they read the change's notice; a key
// pressed before that reads as the old keysym. Pressed keys wait this long after a change.
constexpr auto kApplyMap = 30ms;
// A busy client translates a key event when it reads it, which may be well after the press: a
// spare slot keeps its keysym at least this long after its last press.
constexpr auto kKeepMapped = 200ms;
// The spare keycodes are cleared this long after the last event source is gone.
constexpr auto kClearAfter = 500ms;

// What a run maps is recorded on the root window, in a property named after an unmapped window
// of the run's own connection (marked as such); the server destroys that window when the
// connection goes. A later start clears what a run that is gone left mapped: the keycodes of its
// record that still hold exactly what it wrote, and nothing else.
constexpr std::string_view kRecordPrefix = "_TALVO_SPARE_KEYS_";
constexpr const char* kOwnerMarker = "_TALVO_TYPING_OWNER";

constexpr unsigned kMapParts = XkbKeyTypesMask | XkbKeySymsMask | XkbExplicitComponentsMask;

XkbMap fetch_map(Display* d) { return XkbMap(XkbGetMap(d, kMapParts, XkbUseCoreKbd)); }

typing::Keymap model_of(XkbDescPtr xkb) {
  typing::Keymap m;
  m.min_code = xkb->min_key_code;
  for (int i = 0; i < xkb->map->num_types; ++i) {
    const XkbKeyTypeRec& t = xkb->map->types[i];
    typing::KeyType type;
    type.mods = t.mods.mask;
    type.levels = t.num_levels;
    for (int j = 0; j < t.map_count; ++j) {
      if (!t.map[j].active) continue;
      type.entries.push_back(
          {t.map[j].mods.mask, t.map[j].level, t.preserve ? t.preserve[j].mask : 0u});
    }
    m.types.push_back(std::move(type));
  }
  for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
    typing::Key key;
    const unsigned char info = XkbKeyGroupInfo(xkb, code);
    switch (XkbOutOfRangeGroupAction(info)) {
      case XkbClampIntoRange:
        key.out_of_range = typing::OutOfRange::Clamp;
        break;
      case XkbRedirectIntoRange:
        key.out_of_range = typing::OutOfRange::Redirect;
        key.redirect_to = XkbOutOfRangeGroupNumber(info);
        break;
      default:
        break;
    }
    const int groups = XkbKeyNumGroups(xkb, code);
    for (int g = 0; g < groups; ++g) {
      typing::KeyGroup group;
      group.type = XkbKeyKeyTypeIndex(xkb, code, g);
      for (int level = 0; level < XkbKeyGroupWidth(xkb, code, g); ++level)
        group.levels.push_back(XkbKeySymEntry(xkb, code, level, g));
      key.groups.push_back(std::move(group));
    }
    m.groups = std::max(m.groups, groups);
    m.keys.push_back(std::move(key));
  }
  return m;
}

// What one spare keycode holds: a keysym per group and level, NoSymbol where nothing is.
using KeySyms = std::vector<Sym>;  // groups * 2, group by group
size_t at(int group, int level) {
  return static_cast<size_t>(group) * 2 + static_cast<size_t>(level);
}

bool key_holds(XkbDescPtr xkb, int code, int groups, const KeySyms& syms) {
  const bool none = std::all_of(syms.begin(), syms.end(), [](Sym s) { return s == NoSymbol; });
  if (none) return XkbKeyNumGroups(xkb, code) == 0;
  if (XkbKeyNumGroups(xkb, code) != groups) return false;
  for (int g = 0; g < groups; ++g) {
    if (XkbKeyGroupWidth(xkb, code, g) != 2) return false;
    for (int level = 0; level < 2; ++level) {
      if (XkbKeySymEntry(xkb, code, level, g) != syms[at(g, level)]) return false;
    }
  }
  return true;
}

// Writes spare keycodes in one map change (one notice to every client): a keycode with a keysym
// gets `groups` groups of `type`, fixed so that the server does not choose the type from the
// keysyms; one without any goes back to no groups, as an empty keycode is.
void write_keys(Display* d, const std::map<unsigned char, KeySyms>& keys, int groups, int type) {
  if (keys.empty()) return;
  const XkbMap xkb = fetch_map(d);
  if (!xkb || !xkb->server) return;
  XkbMapChangesRec changes{};
  for (const auto& [code, syms] : keys) {
    const bool none = std::all_of(syms.begin(), syms.end(), [](Sym s) { return s == NoSymbol; });
    if (none) {
      XkbChangeTypesOfKey(xkb.get(), code, 0, XkbGroup1Mask, nullptr, &changes);
      xkb->server->c_explicit[code] = 0;
      continue;
    }
    int types[XkbNumKbdGroups] = {type, type, type, type};
    const unsigned mask = (1u << groups) - 1;
    if (XkbChangeTypesOfKey(xkb.get(), code, groups, mask, types, &changes) != Success) continue;
    for (int g = 0; g < groups; ++g) {
      for (int level = 0; level < 2; ++level)
        XkbKeySymEntry(xkb.get(), code, level, g) = syms[at(g, level)];
    }
    xkb->server->c_explicit[code] = static_cast<unsigned char>(mask & XkbExplicitKeyTypesMask);
  }
  const int lo = keys.begin()->first, hi = keys.rbegin()->first;
  changes.changed |= XkbKeySymsMask | XkbExplicitComponentsMask;
  changes.first_key_sym = static_cast<KeyCode>(lo);
  changes.num_key_syms = static_cast<unsigned char>(hi - lo + 1);
  changes.first_key_explicit = static_cast<KeyCode>(lo);
  changes.num_key_explicit = static_cast<unsigned char>(hi - lo + 1);
  XkbChangeMap(d, xkb.get(), &changes);
}

// The record of a run: its groups, then each mapped keycode with its keysyms. Bounded: another
// client could have written anything there.
std::map<unsigned char, KeySyms> parse_record(const std::vector<unsigned long>& items,
                                              int& groups) {
  std::map<unsigned char, KeySyms> keys;
  if (items.empty() || items[0] < 1 || items[0] > XkbNumKbdGroups) return keys;
  groups = static_cast<int>(items[0]);
  const size_t per = 1 + static_cast<size_t>(groups) * 2;
  for (size_t i = 1; i + per <= items.size(); i += per) {
    if (items[i] < 8 || items[i] > 255) return {};
    keys[static_cast<unsigned char>(items[i])] =
        KeySyms(items.begin() + static_cast<std::ptrdiff_t>(i + 1),
                items.begin() + static_cast<std::ptrdiff_t>(i + per));
  }
  return keys;
}

// Clears what runs that are gone left mapped (see kRecordPrefix).
void clear_leftovers(Display* d) {
  const Window root = DefaultRootWindow(d);
  const Atom marker = intern(d, kOwnerMarker);
  int count = 0;
  const Handle<Atom, XFree> props(XListProperties(d, root, &count));
  for (int i = 0; props && i < count; ++i) {
    const Handle<char, XFree> name(XGetAtomName(d, props.get()[i]));
    if (!name) continue;
    const std::string_view text(name.get());
    if (!text.starts_with(kRecordPrefix)) continue;
    const Window owner = std::strtoul(text.substr(kRecordPrefix.size()).data(), nullptr, 16);
    const bool running = owner != 0 && read_property(d, owner, marker).has_value();
    (void)take_error();  // the owner's window is gone: BadWindow
    if (running) continue;
    auto record = read_property(d, root, props.get()[i]);
    int groups = 0;
    auto keys = record && record->format == 32 ? parse_record(record->items, groups)
                                               : std::map<unsigned char, KeySyms>{};
    const XkbMap xkb = fetch_map(d);
    std::map<unsigned char, KeySyms> cleared;
    for (const auto& [code, syms] : keys) {
      if (xkb && code <= xkb->max_key_code && key_holds(xkb.get(), code, groups, syms))
        cleared[code] = KeySyms(syms.size(), NoSymbol);
    }
    write_keys(d, cleared, groups, typing::kAlphabeticType);
    XDeleteProperty(d, root, props.get()[i]);
  }
  XSync(d, False);
}

class XTestKeyboard;

class XTestSource final : public EventSource {
 public:
  explicit XTestSource(XTestKeyboard& keyboard) : keyboard_(keyboard) {}
  ~XTestSource() override;
  Result<KeyEvent> create_keyboard_event(uint16_t key_code, bool key_down) override {
    KeyEvent event;
    event.key_code = key_code;
    event.key_down = key_down;
    return event;
  }

 private:
  XTestKeyboard& keyboard_;
};

// Characters are typed with a key that gives them in some group of the layout, on its first
// level or its second with Shift, as the modifiers in effect (Caps Lock, Num Lock) make clients
// read it; a key of another group than the current one is pressed with a group latch, which the
// press itself ends. Other characters go on spare keycodes (each carries a keysym per group and
// level, its type fixed so that Lock never changes it), mapped in batches chosen from the text
// still to come, so a long text changes the map a handful of times (every change notifies every
// X client).
class XTestKeyboard final : public Keyboard {
 public:
  explicit XTestKeyboard(X11Workspace& workspace)
      : workspace_(workspace), clearer_([this](std::stop_token stop) { run_clearer(stop); }) {}

  Result<std::unique_ptr<EventSource>> create_source() override {
    std::lock_guard lock(mutex_);
    if (!display_) {
      if (auto opened = open(); !opened) return fail(opened.error());
    }
    if (sources_++ == 0) {
      clear_at_.reset();
      load_keymap();
    }
    return std::unique_ptr<EventSource>(std::make_unique<XTestSource>(*this));
  }

  void will_type(std::u16string_view units) override {
    std::vector<Sym> text;
    for (char32_t c : code_points(units)) text.push_back(keysym_for(c));
    std::lock_guard lock(mutex_);
    if (planner_) planner_->plan(std::move(text));
  }

  void post(const KeyEvent& event) override {
    // Asked before taking the lock: the workspace has a connection of its own.
    const bool chord = event.unicode.empty() && (event.flags & kFlagCommand) &&
                       (event.key_code == kKeyCodeV || event.key_code == kKeyCodeC);
    const bool terminal = chord && event.key_down && workspace_.active_is_terminal();
    std::lock_guard lock(mutex_);
    if (!display_) return;
    if (!event.unicode.empty()) {
      for (char32_t c : code_points(event.unicode)) type(c, event.key_down);
    } else if (chord) {
      send_chord(event.key_code == kKeyCodeV ? XK_v : XK_c, event.key_down, terminal);
    }
  }

  void clear_now() {
    std::lock_guard lock(mutex_);
    clear_spares();
    clear_at_.reset();
  }

  // The last event source is gone: the spare keycodes are cleared a moment later, so that a
  // client still reading the last keys finds them mapped, and a typing run that follows at
  // once finds its keys mapped still.
  void release_source() {
    std::lock_guard lock(mutex_);
    if (--sources_ > 0) return;
    if (planner_) planner_->plan({});
    clear_at_ = Clock::now() + kClearAfter;
    wake_.notify_all();
  }

 private:
  static std::vector<char32_t> code_points(std::u16string_view units) {
    std::vector<char32_t> out;
    for (size_t i = 0; i < units.size(); ++i) {
      char32_t u = units[i];
      if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
          units[i + 1] <= 0xDFFF) {
        out.push_back(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
        ++i;
      } else if (u >= 0xD800 && u <= 0xDFFF) {
        out.push_back(0xFFFD);
      } else {
        out.push_back(u);
      }
    }
    return out;
  }

  Status open() {
    auto opened = open_display();
    if (!opened) return fail(opened.error());
    Display* d = opened->get();
    int event_base, error_base, major, minor;
    if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor))
      return fail("the X server has no XTest extension");
    int xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
    if (!XkbQueryExtension(d, nullptr, nullptr, nullptr, &xkb_major, &xkb_minor))
      return fail("the X server has no XKB extension");
    const Window owner = XCreateWindow(d, DefaultRootWindow(d), -1, -1, 1, 1, 0, CopyFromParent,
                                       InputOnly, CopyFromParent, 0, nullptr);
    const long pid = getpid();
    XChangeProperty(d, owner, intern(d, kOwnerMarker), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    record_ = intern(d, fmt::format("{}{:x}", kRecordPrefix, owner).c_str());
    shift_ = XKeysymToKeycode(d, XK_Shift_L);
    display_ = std::move(*opened);
    return {};
  }

  void run_clearer(std::stop_token stop) {
    clear_leftover_spare_keycodes();
    clear_when_idle(stop);
  }

  void clear_when_idle(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      if (sources_ == 0 && clear_at_) {
        if (Clock::now() >= *clear_at_) {
          clear_spares();
          clear_at_.reset();
          continue;
        }
        const auto until = *clear_at_;
        wake_.wait_until(lock, stop, until, [] { return false; });
      } else {
        wake_.wait(lock, stop, [this] { return sources_ == 0 && clear_at_.has_value(); });
      }
    }
    // The process ends: no mapping stays changed.
    clear_spares();
  }

  // The keymap of this run. Another client (a layout switch, say) may have replaced the map since
  // the last one: what the spares hold is then checked, and what is no longer as we wrote it is
  // forgotten, with the spares chosen again.
  void load_keymap() {
    Display* d = display_.get();
    const XkbMap xkb = fetch_map(d);
    if (!xkb || !xkb->map || !xkb->server) {
      keymap_.reset();
      return;
    }
    keymap_ = model_of(xkb.get());
    mods_.reset();
    spare_type_ = typing::kAlphabeticType;
    const bool alphabetic = static_cast<int>(keymap_->types.size()) > spare_type_ &&
                            keymap_->types[spare_type_].levels == 2 &&
                            (keymap_->types[spare_type_].mods & typing::kLockMod);
    if (!alphabetic) spare_type_ = typing::kTwoLevelType;
    if (planner_) {
      bool same = planner_->groups() == keymap_->groups;
      for (unsigned char code : planner_->spares()) {
        same = same && key_holds(xkb.get(), code, planner_->groups(), syms_of(code));
      }
      if (!same) {
        clear_spares(xkb.get());
        planner_.reset();
      }
    }
    if (!planner_) {
      // Empty keycodes from the top; the lowest stays free for the lone-Alt mask (XInput 2 taps).
      std::vector<unsigned char> spares;
      for (int code = xkb->max_key_code; code >= xkb->min_key_code; --code) {
        if (XkbKeyNumGroups(xkb.get(), code) == 0 && xkb->server->c_explicit[code] == 0)
          spares.push_back(static_cast<unsigned char>(code));
      }
      if (!spares.empty()) spares.pop_back();
      if (spares.size() > kMaxSpare) spares.resize(kMaxSpare);
      planner_.emplace(std::move(spares), keymap_->groups, std::vector<std::optional<bool>>{});
    }
  }

  KeySyms syms_of(unsigned char code) const {
    KeySyms syms(static_cast<size_t>(planner_->groups()) * 2, NoSymbol);
    for (const auto& [slot, sym] : planner_->mapped()) {
      if (slot.code == code) syms[at(slot.group, slot.level)] = sym;
    }
    return syms;
  }

  // Writes the keycodes as the plan has them now, after recording them.
  void write_codes(const std::vector<unsigned char>& codes) {
    Display* d = display_.get();
    std::vector<unsigned long> record{static_cast<unsigned long>(planner_->groups())};
    std::vector<unsigned char> mapped;
    for (const auto& [slot, sym] : planner_->mapped()) {
      if (mapped.empty() || mapped.back() != slot.code) mapped.push_back(slot.code);
    }
    for (unsigned char code : mapped) {
      record.push_back(code);
      for (Sym sym : syms_of(code)) record.push_back(sym);
    }
    const Window root = DefaultRootWindow(d);
    if (mapped.empty()) {
      XDeleteProperty(d, root, record_);
    } else {
      XChangeProperty(d, root, record_, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(record.data()),
                      static_cast<int>(record.size()));
    }
    std::map<unsigned char, KeySyms> keys;
    for (unsigned char code : codes) keys[code] = syms_of(code);
    write_keys(d, keys, planner_->groups(), spare_type_);
  }

  // Clears every spare keycode that holds what we wrote (all of them unless `current`, the map
  // now, shows that another client replaced some).
  void clear_spares(XkbDescPtr current = nullptr) {
    if (!display_ || !planner_ || planner_->mapped().empty()) return;
    std::vector<unsigned char> codes;
    for (const auto& [slot, sym] : planner_->mapped()) {
      if (!codes.empty() && codes.back() == slot.code) continue;
      if (!current || key_holds(current, slot.code, planner_->groups(), syms_of(slot.code)))
        codes.push_back(slot.code);
    }
    planner_->forget();
    write_codes(codes);
    XSync(display_.get(), False);
  }

  // One batch of slot changes: waits until the changed slots' last presses have been read,
  // changes the mapping and waits until clients have applied it.
  void remap(const typing::SparePlanner::Change& change) {
    Clock::time_point latest{};
    std::vector<unsigned char> codes;
    for (const auto& [slot, sym] : change.slots) {
      if (std::find(codes.begin(), codes.end(), slot.code) == codes.end())
        codes.push_back(slot.code);
      if (auto it = last_press_.find(slot); it != last_press_.end())
        latest = std::max(latest, it->second);
    }
    if (latest + kKeepMapped > Clock::now()) std::this_thread::sleep_until(latest + kKeepMapped);
    write_codes(codes);
    XSync(display_.get(), False);
    std::this_thread::sleep_for(kApplyMap);
  }

  // Presses a key in its group (latched when the group in effect is another one) with Shift when
  // it asks for it; Shift goes up again at once, the key stays down until its release.
  void press(const typing::Press& p, const XkbStateRec& state) {
    Display* d = display_.get();
    if (p.group != state.group && keymap_) {
      const int n = keymap_->groups;
      const int latch = (((p.group - state.base_group - state.locked_group) % n) + n) % n;
      XkbLatchGroup(d, XkbUseCoreKbd, static_cast<unsigned>(latch));
    }
    const bool shift = p.shift && shift_ != 0;
    if (shift) XTestFakeKeyEvent(d, shift_, True, CurrentTime);
    XTestFakeKeyEvent(d, p.code, True, CurrentTime);
    if (shift) XTestFakeKeyEvent(d, shift_, False, CurrentTime);
    XSync(d, False);
  }

  void type(char32_t c, bool down) {
    const Sym sym = keysym_for(c);
    Display* d = display_.get();
    if (!down) {
      auto it = pressed_keys_.find(sym);
      if (it == pressed_keys_.end()) return;
      XTestFakeKeyEvent(d, it->second, False, CurrentTime);
      XSync(d, False);
      pressed_keys_.erase(it);
      return;
    }
    if (!keymap_ || !planner_) return;
    XkbStateRec state{};
    if (XkbGetState(d, XkbUseCoreKbd, &state) != Success) return;
    if (mods_ != state.mods) {
      mods_ = state.mods;
      plain_ = typing::PlainKeys(*keymap_, state.mods, planner_->spares());
      planner_->set_levels(typing::spare_levels(*keymap_, spare_type_, state.mods));
    }
    if (auto plain = plain_.find(sym, state.group)) {
      planner_->typed_plain(sym);
      press(*plain, state);
      pressed_keys_[sym] = plain->code;
      return;
    }
    auto step = planner_->type(sym, plain_);
    if (!step) return;
    if (step->change) remap(*step->change);
    press({step->slot.code, step->slot.group, step->shift}, state);
    last_press_[step->slot] = Clock::now();
    pressed_keys_[sym] = step->slot.code;
  }

  // The chord goes out with exactly Control (and Shift for a terminal) down: modifiers the user
  // still holds (the rest of a Command Mode chord, say) would make it another combination, so
  // they are up for the chord and down again after it, and what the user held stays held.
  void send_chord(KeySym key, bool down, bool terminal) {
    Display* d = display_.get();
    if (down) {
      chord_key_ = XKeysymToKeycode(d, key);
      if (chord_key_ == 0 && keymap_ && planner_) {
        if (auto whole = planner_->whole_key(key)) {
          remap(whole->second);
          chord_key_ = whole->first;
        }
      }
      unsigned int control = XKeysymToKeycode(d, XK_Control_L);
      if (chord_key_ == 0 || control == 0) {
        chord_key_ = 0;
        return;
      }
      const HeldModifiers held = held_modifiers(d);
      lifted_ = held.others;
      if (!terminal) lifted_.insert(lifted_.end(), held.shift.begin(), held.shift.end());
      pressed_.clear();
      if (held.control.empty()) pressed_.push_back(control);
      if (terminal && held.shift.empty()) {
        if (unsigned int shift = XKeysymToKeycode(d, XK_Shift_L)) pressed_.push_back(shift);
      }
      for (unsigned int k : lifted_) XTestFakeKeyEvent(d, k, False, CurrentTime);
      for (unsigned int k : pressed_) XTestFakeKeyEvent(d, k, True, CurrentTime);
      XTestFakeKeyEvent(d, chord_key_, True, CurrentTime);
    } else {
      if (chord_key_ == 0) return;
      XTestFakeKeyEvent(d, chord_key_, False, CurrentTime);
      for (unsigned int k : std::views::reverse(pressed_))
        XTestFakeKeyEvent(d, k, False, CurrentTime);
      for (unsigned int k : lifted_) XTestFakeKeyEvent(d, k, True, CurrentTime);
      pressed_.clear();
      lifted_.clear();
    }
    XSync(d, False);
  }

  struct HeldModifiers {
    std::vector<unsigned int> control, shift, others;
  };

  // The keycodes of the modifier keys down now, by kind (locks excluded: their state is no key
  // held).
  static HeldModifiers held_modifiers(Display* d) {
    HeldModifiers held;
    char keys[32] = {};
    XQueryKeymap(d, keys);
    const Handle<XModifierKeymap, XFreeModifiermap> map(XGetModifierMapping(d));
    if (!map) return held;
    for (int index = 0; index < 8; ++index) {
      if (index == LockMapIndex) continue;
      auto& into = index == ControlMapIndex ? held.control
                   : index == ShiftMapIndex ? held.shift
                                            : held.others;
      for (int i = 0; i < map->max_keypermod; ++i) {
        const unsigned int k = map->modifiermap[index * map->max_keypermod + i];
        if (k != 0 && (keys[k / 8] & (1 << (k % 8))) &&
            std::find(into.begin(), into.end(), k) == into.end())
          into.push_back(k);
      }
    }
    return held;
  }

  X11Workspace& workspace_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  DisplayPtr display_;
  Atom record_ = 0;         // the root window's record of what we map
  unsigned int shift_ = 0;  // the Shift key
  int sources_ = 0;
  std::optional<Clock::time_point> clear_at_;
  std::optional<typing::Keymap> keymap_;  // this run's
  int spare_type_ = typing::kAlphabeticType;
  std::optional<unsigned> mods_;  // the modifiers `plain_` was made for
  typing::PlainKeys plain_;
  std::optional<typing::SparePlanner> planner_;
  std::map<Sym, unsigned int> pressed_keys_;
  std::map<Slot, Clock::time_point> last_press_;
  unsigned int chord_key_ = 0;
  std::vector<unsigned int> lifted_;   // held modifiers let up for the chord
  std::vector<unsigned int> pressed_;  // modifiers pressed for the chord
  // Last: it starts once everything above is made, and stops (clearing the spares) before
  // anything above goes.
  std::jthread clearer_;
};

XTestSource::~XTestSource() { keyboard_.release_source(); }

}  // namespace

unsigned long keysym_for(char32_t c) {
  if (c == U'\n') return XK_Return;
  if (c == U'\t') return XK_Tab;
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x01000000 + c;
}

std::unique_ptr<Keyboard> make_xtest_keyboard(X11Workspace& workspace) {
  return std::make_unique<XTestKeyboard>(workspace);
}

void clear_spare_keycodes(Keyboard& keyboard) { static_cast<XTestKeyboard&>(keyboard).clear_now(); }

void clear_leftover_spare_keycodes() {
  if (auto d = open_display()) clear_leftovers(d->get());
}

}  // namespace platform::x11
