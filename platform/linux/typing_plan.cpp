#include "platform/linux/typing_plan.h"

#include <glib.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>

// Xlib last: its macros (None, Status, Bool) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace platform::x11::typing {
namespace {

// Whether Caps Lock could make a client read `sym` as another keysym: it has an upper case
// other than itself by Xlib's case table (xterm, Xlib clients) or, for a character, by
// Unicode's (GTK, xkbcommon).
bool lock_changes(Sym sym) {
  KeySym lower = 0, upper = 0;
  XConvertCase(sym, &lower, &upper);
  if (upper != sym) return true;
  gunichar c = 0;
  if (sym < 0x100) {
    c = static_cast<gunichar>(sym);
  } else if ((sym & 0xFF000000) == 0x01000000) {
    c = static_cast<gunichar>(sym & 0x00FFFFFF);
  }
  return c != 0 && g_unichar_toupper(c) != c;
}

// The keysym a typed character asks for (keysym_for's form: Latin-1 as itself, anything else as
// 0x01000000 + the code point) of a key's keysym: the ru layout's Cyrillic_ef is U+0444's.
// Keypad keysyms stay apart (terminals send their own sequences for them), as do function keys.
Sym as_typed(Sym sym) {
  if (sym >= 0xFE00 && sym < 0x01000000) return sym;
  const uint32_t c = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym));
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return sym;
  return c <= 0xFF ? c : 0x01000000 + c;
}

int group_in_range(const Key& key, int group) {
  const int n = static_cast<int>(key.groups.size());
  if (group >= 0 && group < n) return group;
  switch (key.out_of_range) {
    case OutOfRange::Clamp:
      return group < 0 ? 0 : n - 1;
    case OutOfRange::Redirect:
      return key.redirect_to >= 0 && key.redirect_to < n ? key.redirect_to : 0;
    case OutOfRange::Wrap:
      break;
  }
  return ((group % n) + n) % n;
}

// The level a type selects for `mods`, and the modifiers it consumes doing so.
std::pair<int, unsigned> level_of(const KeyType& type, unsigned mods) {
  const unsigned relevant = mods & type.mods;
  for (const auto& entry : type.entries) {
    if (entry.mods == relevant) return {entry.level, type.mods & ~entry.preserve};
  }
  return {0, type.mods};
}

}  // namespace

const Key* Keymap::key(int code) const {
  if (code < min_code || code - min_code >= static_cast<int>(keys.size())) return nullptr;
  return &keys[static_cast<size_t>(code - min_code)];
}

Sym read_press(const Keymap& keymap, int code, int group, unsigned mods) {
  const Key* key = keymap.key(code);
  if (!key || key->groups.empty()) return kNoSym;
  const KeyGroup& in_group = key->groups[static_cast<size_t>(group_in_range(*key, group))];
  if (in_group.type < 0 || in_group.type >= static_cast<int>(keymap.types.size())) return kNoSym;
  const auto [level, consumed] = level_of(keymap.types[static_cast<size_t>(in_group.type)], mods);
  if (level < 0 || level >= static_cast<int>(in_group.levels.size())) return kNoSym;
  const Sym sym = in_group.levels[static_cast<size_t>(level)];
  if (sym == kNoSym) return kNoSym;
  if ((mods & kLockMod) && !(consumed & kLockMod) && lock_changes(sym)) return kNoSym;
  return sym;
}

PlainKeys::PlainKeys(const Keymap& keymap, unsigned mods, const std::vector<unsigned char>& skip) {
  // Unshifted presses first: they send one key event instead of three.
  for (const bool shift : {false, true}) {
    if (shift && (mods & kShiftMod)) break;
    const unsigned with = mods | (shift ? kShiftMod : 0);
    for (size_t i = 0; i < keymap.keys.size(); ++i) {
      const int code = keymap.min_code + static_cast<int>(i);
      if (code > 255 || std::find(skip.begin(), skip.end(), code) != skip.end()) continue;
      for (int group = 0; group < keymap.groups; ++group) {
        const Sym sym = read_press(keymap, code, group, with);
        if (sym == kNoSym) continue;
        auto& presses = by_sym_[as_typed(sym)];
        if (std::none_of(presses.begin(), presses.end(),
                         [&](const Press& p) { return p.group == group; }))
          presses.push_back(Press{static_cast<unsigned char>(code), group, shift});
      }
    }
  }
}

std::optional<Press> PlainKeys::find(Sym sym, int current_group) const {
  auto it = by_sym_.find(sym);
  if (it == by_sym_.end() || it->second.empty()) return std::nullopt;
  for (const Press& p : it->second) {
    if (p.group == current_group) return p;
  }
  return it->second.front();
}

std::vector<std::optional<bool>> spare_levels(const Keymap& keymap, int type, unsigned mods) {
  std::vector<std::optional<bool>> out(2);
  if (type < 0 || type >= static_cast<int>(keymap.types.size())) return out;
  for (const bool shift : {false, true}) {
    if (shift && (mods & kShiftMod)) break;
    const unsigned with = mods | (shift ? kShiftMod : 0);
    const auto [level, consumed] = level_of(keymap.types[static_cast<size_t>(type)], with);
    const bool lock_ok = !(with & kLockMod) || (consumed & kLockMod);
    if (level >= 0 && level < 2 && lock_ok && !out[static_cast<size_t>(level)])
      out[static_cast<size_t>(level)] = shift;
  }
  return out;
}

SparePlanner::SparePlanner(std::vector<unsigned char> spares, int groups,
                           std::vector<std::optional<bool>> levels)
    : spares_(std::move(spares)), groups_(std::max(groups, 1)), levels_(std::move(levels)) {}

void SparePlanner::plan(std::vector<Sym> text) {
  plan_ = std::move(text);
  pos_ = 0;
}

void SparePlanner::set_levels(std::vector<std::optional<bool>> levels) {
  levels_ = std::move(levels);
}

void SparePlanner::advance(Sym sym) {
  if (pos_ < plan_.size() && plan_[pos_] != sym) {
    plan_.clear();
    pos_ = 0;
  }
  if (pos_ < plan_.size()) ++pos_;
}

void SparePlanner::typed_plain(Sym sym) { advance(sym); }

size_t SparePlanner::next_use(Sym sym) const {
  const size_t end = std::min(plan_.size(), pos_ + kLookahead);
  for (size_t i = pos_; i < end; ++i) {
    if (plan_[i] == sym) return i;
  }
  return SIZE_MAX;
}

std::optional<Slot> SparePlanner::holding(Sym sym) const {
  for (const auto& [slot, held] : mapped_) {
    if (held == sym && reachable(slot)) return slot;
  }
  return std::nullopt;
}

void SparePlanner::apply(const Change& change) {
  for (const auto& [slot, sym] : change.slots) {
    if (sym == kNoSym) {
      mapped_.erase(slot);
    } else {
      mapped_[slot] = sym;
    }
  }
}

std::optional<SparePlanner::Step> SparePlanner::type(Sym sym, const PlainKeys& plain) {
  // The plan is checked against the character before anything is looked up in it.
  if (pos_ < plan_.size() && plan_[pos_] != sym) {
    plan_.clear();
    pos_ = 0;
  }
  if (auto slot = holding(sym)) {
    advance(sym);
    return Step{*slot, *levels_[static_cast<size_t>(slot->level)], std::nullopt};
  }
  std::vector<Slot> slots;
  for (unsigned char code : spares_) {
    for (int group = 0; group < groups_; ++group) {
      for (int level = 0; level < 2; ++level) {
        if (reachable(Slot{code, group, level})) slots.push_back(Slot{code, group, level});
      }
    }
  }
  if (slots.empty()) {
    advance(sym);
    return std::nullopt;
  }

  // The keysyms to map, in the order the text first needs them.
  std::vector<std::pair<Sym, size_t>> wanted{{sym, pos_}};
  const size_t end = std::min(plan_.size(), pos_ + kLookahead);
  for (size_t i = pos_; i < end && wanted.size() < slots.size(); ++i) {
    const Sym next = plan_[i];
    if (plain.contains(next) || holding(next)) continue;
    if (std::none_of(wanted.begin(), wanted.end(), [&](const auto& w) { return w.first == next; }))
      wanted.emplace_back(next, i);
  }
  // Free slots first, then the mapped ones by how late they are needed again (latest first).
  std::vector<std::pair<Slot, size_t>> candidates;
  for (const Slot& slot : slots) {
    auto it = mapped_.find(slot);
    candidates.emplace_back(slot, it == mapped_.end() ? SIZE_MAX : next_use(it->second));
  }
  std::stable_sort(candidates.begin(), candidates.end(), [&](const auto& a, const auto& b) {
    const bool free_a = !mapped_.contains(a.first), free_b = !mapped_.contains(b.first);
    if (free_a != free_b) return free_a;
    return a.second > b.second;
  });
  Change change;
  for (size_t i = 0; i < wanted.size() && i < candidates.size(); ++i) {
    const auto& [slot, needed_again] = candidates[i];
    // Taking a keysym needed before this one would only map it back.
    if (i > 0 && mapped_.contains(slot) && needed_again <= wanted[i].second) break;
    change.slots.emplace_back(slot, wanted[i].first);
  }
  apply(change);
  const Slot slot = change.slots.front().first;
  advance(sym);
  return Step{slot, *levels_[static_cast<size_t>(slot.level)], std::move(change)};
}

std::optional<std::pair<unsigned char, SparePlanner::Change>> SparePlanner::whole_key(Sym sym) {
  if (spares_.empty()) return std::nullopt;
  // The keycode whose keysyms the text needs latest (a free one first).
  unsigned char best = spares_.front();
  size_t best_use = 0;
  for (unsigned char code : spares_) {
    size_t soonest = SIZE_MAX;
    for (const auto& [slot, held] : mapped_) {
      if (slot.code == code) soonest = std::min(soonest, next_use(held));
    }
    if (soonest > best_use) {
      best = code;
      best_use = soonest;
    }
    if (best_use == SIZE_MAX) break;
  }
  Change change;
  for (int group = 0; group < groups_; ++group) {
    for (int level = 0; level < 2; ++level)
      change.slots.emplace_back(Slot{best, group, level}, sym);
  }
  apply(change);
  return std::make_pair(best, std::move(change));
}

}  // namespace platform::x11::typing
