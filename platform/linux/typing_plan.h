// The planning of XTest typing, apart from the X server. A keymap as XKB describes it (key types,
// keys with their groups and levels); how a client reads a key press in a group with modifiers
// in effect (the type's level, and Caps Lock's upper-casing when the type leaves Lock
// unconsumed); which keys already give a character and how to press them (a group latch reaches
// the other groups); and which keysyms the spare keycodes carry at each point of a text, so that
// a long text changes the keyboard map rarely (every change is broadcast to every X client).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

namespace platform::x11::typing {

using Sym = unsigned long;  // an X keysym
inline constexpr Sym kNoSym = 0;
// The real modifiers that matter here (X's ShiftMask and LockMask).
inline constexpr unsigned kShiftMod = 1;
inline constexpr unsigned kLockMod = 2;
// The canonical key types every XKB keymap starts with.
inline constexpr int kTwoLevelType = 1;
inline constexpr int kAlphabeticType = 2;

struct KeyType {
  struct Entry {
    unsigned mods = 0;  // the combination of the type's modifiers that selects `level`
    int level = 0;
    unsigned preserve = 0;  // modifiers the level leaves unconsumed
  };
  unsigned mods = 0;  // the modifiers the type looks at
  std::vector<Entry> entries;
  int levels = 1;
};

struct KeyGroup {
  int type = 0;
  std::vector<Sym> levels;
};

enum class OutOfRange { Wrap, Clamp, Redirect };

struct Key {
  std::vector<KeyGroup> groups;
  OutOfRange out_of_range = OutOfRange::Wrap;
  int redirect_to = 0;
};

struct Keymap {
  int min_code = 8;
  int groups = 1;  // the keyboard's groups
  std::vector<KeyType> types;
  std::vector<Key> keys;  // keys[code - min_code]
  const Key* key(int code) const;
};

// The keysym a client reads from a press of `code` with the effective group `group` and the
// modifiers `mods` in effect; kNoSym when the key gives nothing there, or when Caps Lock would
// make it something else (Lock in effect, not consumed by the type, and the keysym has an upper
// case other than itself: the toolkits' case tables differ, so such a press is never relied on).
Sym read_press(const Keymap& keymap, int code, int group, unsigned mods);

// How to press a key: its keycode, the group a latch selects for it, and Shift.
struct Press {
  unsigned char code = 0;
  int group = 0;
  bool shift = false;
  auto operator<=>(const Press&) const = default;
};

// The keys that give each keysym with `mods` in effect (the locks, held keys), one press per
// group, unshifted before shifted; keycodes in `skip` (the spares) are left out.
class PlainKeys {
 public:
  PlainKeys() = default;
  PlainKeys(const Keymap& keymap, unsigned mods, const std::vector<unsigned char>& skip);
  // The press of `sym`, in the current group when a key gives it there; else in another group.
  std::optional<Press> find(Sym sym, int current_group) const;
  bool contains(Sym sym) const { return by_sym_.contains(sym); }

 private:
  std::unordered_map<Sym, std::vector<Press>> by_sym_;
};

// A level of one group of a spare keycode.
struct Slot {
  unsigned char code = 0;
  int group = 0;
  int level = 0;
  auto operator<=>(const Slot&) const = default;
};

// Whether Shift reaches each level of a spare key of `type` with `mods` in effect and the press
// reads exactly what that level holds (Lock consumed or not in effect): for levels 0 and 1,
// the Shift state that reaches them, or nothing.
std::vector<std::optional<bool>> spare_levels(const Keymap& keymap, int type, unsigned mods);

// The spare keycodes' keysyms over a text: a keysym no plain key gives is put on a spare slot,
// with as many of the text's next such keysyms as there are free slots in one change; when none
// is free, the slots needed again latest are taken (never one needed before the keysym that
// takes it). One change writes whole keycodes.
class SparePlanner {
 public:
  struct Change {
    std::vector<std::pair<Slot, Sym>> slots;  // the slots that change, with their new keysyms
  };

  // `levels`: as spare_levels answers for the modifiers in effect.
  SparePlanner(std::vector<unsigned char> spares, int groups,
               std::vector<std::optional<bool>> levels);

  // The text about to be typed, keysym by keysym; characters typed off it end the plan.
  void plan(std::vector<Sym> text);
  // The modifiers in effect changed: which levels can be reached now.
  void set_levels(std::vector<std::optional<bool>> levels);

  // The slot that types `sym` (the next character of the text), with the change that maps it
  // when no reachable slot holds it; nothing when there are no spare slots. `plain` tells the
  // keysyms plain keys give (never mapped). Moves the plan on by one character.
  struct Step {
    Slot slot;
    bool shift = false;
    std::optional<Change> change;
  };
  std::optional<Step> type(Sym sym, const PlainKeys& plain);
  // A plain key typed the next character: the plan moves on.
  void typed_plain(Sym sym);

  // One keycode carrying `sym` on every slot (for a chord key the keyboard lacks): the keycode
  // whose keysyms are needed latest.
  std::optional<std::pair<unsigned char, Change>> whole_key(Sym sym);

  // What the spare slots hold now.
  const std::map<Slot, Sym>& mapped() const { return mapped_; }
  const std::vector<unsigned char>& spares() const { return spares_; }
  int groups() const { return groups_; }
  // Every spare keycode was cleared (or another client replaced the map).
  void forget() { mapped_.clear(); }

 private:
  void apply(const Change& change);
  size_t next_use(Sym sym) const;
  void advance(Sym sym);
  std::optional<Slot> holding(Sym sym) const;
  bool reachable(const Slot& slot) const {
    return slot.level < static_cast<int>(levels_.size()) && levels_[slot.level].has_value();
  }

  std::vector<unsigned char> spares_;
  int groups_;
  std::vector<std::optional<bool>> levels_;
  std::vector<Sym> plan_;
  size_t pos_ = 0;
  std::map<Slot, Sym> mapped_;
};

// How far ahead in the text a change looks for keysyms to map with the one needed now.
inline constexpr size_t kLookahead = 4096;

}  // namespace platform::x11::typing
