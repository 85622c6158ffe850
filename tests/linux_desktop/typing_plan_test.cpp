// The planning of XTest typing against a model keymap (no X server): how clients read a press
// under Caps Lock and Num Lock, and whole texts typed through plain keys (with group latches)
// and spare keycodes, each press checked by reading it as a client does, with the number of
// keyboard-map changes the text needed.
#include "platform/linux/typing_plan.h"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "platform/linux/xtest_keyboard.h"
#include "platform/utf8.h"

namespace {

using namespace platform::x11::typing;

constexpr unsigned kNumLock = 0x10;  // Mod2, as Num Lock is on common layouts
constexpr int kOneLevel = 0, kKeypad = 3;
constexpr unsigned char kFirstSpare = 200;
constexpr int kSpares = 10;

Sym sym_of(char32_t c) { return xkb_utf32_to_keysym(c); }

// A us,ru-like keyboard: Latin letters in the first group and Cyrillic ones (Cyrillic_a and the
// like, as the ru layout has them) in the second, both alphabetic; digits and punctuation in one
// group with their shifted symbols; space, Return and Tab; a keypad key; empty keycodes from
// 200 on.
Keymap us_ru() {
  Keymap m;
  m.min_code = 8;
  m.groups = 2;
  m.types = {
      {0, {}, 1},
      {kShiftMod, {{kShiftMod, 1, 0}}, 2},
      {kShiftMod | kLockMod, {{kShiftMod, 1, 0}, {kLockMod, 1, 0}}, 2},
      {kShiftMod | kNumLock, {{kShiftMod, 1, 0}, {kNumLock, 1, 0}}, 2},
  };
  m.keys.resize(256 - 8);
  auto set = [&](int code, std::vector<KeyGroup> groups) {
    m.keys[static_cast<size_t>(code - 8)].groups = std::move(groups);
  };
  const std::u32string latin = U"abcdefghijklmnopqrstuvwxyz";
  const std::u32string cyrillic = U"абвгдежзийклмнопрстуфхцчшщъыьэюя";
  for (size_t i = 0; i < cyrillic.size(); ++i) {
    std::vector<KeyGroup> groups;
    const char32_t l = i < latin.size() ? latin[i] : U'0' + static_cast<char32_t>(i);
    const std::u32string punctuation = U",.;'[]";
    if (i < latin.size()) {
      groups.push_back({kAlphabeticType, {sym_of(l), sym_of(l - 32)}});
    } else {
      const char32_t p = punctuation[i - latin.size()];
      groups.push_back({kTwoLevelType, {sym_of(p), sym_of(p == U',' ? U'<' : U'"')}});
    }
    groups.push_back({kAlphabeticType, {sym_of(cyrillic[i]), sym_of(cyrillic[i] - 32)}});
    set(24 + static_cast<int>(i), groups);
  }
  set(94, {{kTwoLevelType, {sym_of(U'`'), sym_of(U'~')}},
           {kAlphabeticType, {sym_of(U'ё'), sym_of(U'Ё')}}});
  const std::u32string digits = U"1234567890", shifted = U"!@#$%^&*()";
  for (int i = 0; i < 10; ++i)
    set(10 + i, {{kTwoLevelType, {sym_of(digits[i]), sym_of(shifted[i])}}});
  set(20, {{kTwoLevelType, {sym_of(U'-'), sym_of(U'_')}}});
  set(61, {{kTwoLevelType, {sym_of(U'/'), sym_of(U'?')}}});
  set(65, {{kOneLevel, {sym_of(U' ')}}});
  set(104, {{kOneLevel, {platform::x11::keysym_for(U'\n')}}});
  set(23, {{kOneLevel, {platform::x11::keysym_for(U'\t')}}});
  set(87, {{kKeypad, {0xFF9C /* KP_End */, 0xFFB1 /* KP_1 */}}});
  return m;
}

std::vector<unsigned char> spares() {
  std::vector<unsigned char> out;
  for (int i = 0; i < kSpares; ++i) out.push_back(static_cast<unsigned char>(kFirstSpare + i));
  return out;
}

TEST(TypingPlan, ClientsReadPressesByTheKeyTypeAndCapsLock) {
  Keymap m = us_ru();
  // A key of one group whose first level has a case, as French digit keys give é: Lock would
  // upper-case it in some clients and not in others.
  m.keys[90 - 8].groups = {{kTwoLevelType, {sym_of(U'é'), sym_of(U'2')}}};
  struct Case {
    const char* name;
    int code, group;
    unsigned mods;
    Sym read;
  };
  const Case cases[] = {
      {"letter", 24, 0, 0, sym_of(U'a')},
      {"letter with Shift", 24, 0, kShiftMod, sym_of(U'A')},
      {"letter under Caps Lock", 24, 0, kLockMod, sym_of(U'A')},
      {"letter with Shift under Caps Lock", 24, 0, kShiftMod | kLockMod, sym_of(U'a')},
      {"the second group's letter", 24, 1, 0, sym_of(U'а')},
      {"the second group's letter under Caps Lock", 24, 1, kLockMod, sym_of(U'А')},
      {"a key of one group wraps into the second", 10, 1, kShiftMod, sym_of(U'!')},
      {"a digit ignores Caps Lock", 10, 0, kLockMod, sym_of(U'1')},
      {"a lower-case letter Lock does not consume", 90, 0, kLockMod, kNoSym},
      {"its shifted level under Lock", 90, 0, kShiftMod | kLockMod, sym_of(U'2')},
      {"keypad without Num Lock", 87, 0, 0, 0xFF9C},
      {"keypad with Num Lock", 87, 0, kNumLock, 0xFFB1},
      {"an empty keycode", 200, 0, 0, kNoSym},
      {"beyond the map", 300, 0, 0, kNoSym},
  };
  for (const auto& c : cases) EXPECT_EQ(read_press(m, c.code, c.group, c.mods), c.read) << c.name;
}

TEST(TypingPlan, SpareLevelsUnderTheModifiersInEffect) {
  const Keymap m = us_ru();
  using Levels = std::vector<std::optional<bool>>;
  struct Case {
    const char* name;
    int type;
    unsigned mods;
    Levels levels;  // for levels 0 and 1: the Shift that reaches it, or none
  };
  const Case cases[] = {
      {"nothing in effect", kAlphabeticType, 0, {false, true}},
      {"Caps Lock turns the levels round", kAlphabeticType, kLockMod, {true, false}},
      {"Num Lock changes nothing", kAlphabeticType, kNumLock, {false, true}},
      {"Shift held reaches the second level only", kAlphabeticType, kShiftMod, {{}, false}},
      {"Shift held under Caps Lock", kAlphabeticType, kShiftMod | kLockMod, {false, {}}},
      {"a type that leaves Lock unconsumed is of no use under it",
       kTwoLevelType,
       kLockMod,
       {{}, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(spare_levels(m, c.type, c.mods), c.levels) << c.name;
}

// The model keymap with the spare keycodes as the plan's changes have written them.
struct Typist {
  Keymap keymap = us_ru();
  unsigned mods;
  int group;
  PlainKeys plain;
  SparePlanner planner;
  int changes = 0;
  std::string typed;  // what a client read, as UTF-8

  Typist(unsigned mods, int group)
      : mods(mods),
        group(group),
        plain(keymap, mods, spares()),
        planner(spares(), keymap.groups, spare_levels(keymap, kAlphabeticType, mods)) {}

  void write_spares() {
    for (unsigned char code : spares()) {
      std::vector<KeyGroup> groups;
      bool any = false;
      for (int g = 0; g < keymap.groups; ++g) {
        KeyGroup kg{kAlphabeticType, {kNoSym, kNoSym}};
        for (int level = 0; level < 2; ++level) {
          auto it = planner.mapped().find(Slot{code, g, level});
          if (it != planner.mapped().end()) {
            kg.levels[static_cast<size_t>(level)] = it->second;
            any = true;
          }
        }
        groups.push_back(kg);
      }
      keymap.keys[code - keymap.min_code].groups = any ? groups : std::vector<KeyGroup>{};
    }
  }

  void read(const Press& p) {
    const Sym sym = read_press(keymap, p.code, p.group, mods | (p.shift ? kShiftMod : 0));
    if (sym >= 0xFF80 && sym <= 0xFFBD) {
      typed += "<keypad>";  // a terminal sends its own sequence for a keypad key
    } else if (sym == platform::x11::keysym_for(U'\n')) {
      typed += '\n';
    } else if (sym == platform::x11::keysym_for(U'\t')) {
      typed += '\t';
    } else if (const uint32_t c = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym)); c != 0) {
      utf8::append(typed, c);
    } else {
      typed += "<?>";
    }
  }

  // Types the text as the keyboard backend does, checking on the way that a change never takes a
  // slot whose keysym the text needs before the one that takes it.
  void type(const std::string& text) {
    std::vector<char32_t> chars;
    for (size_t i = 0; i < text.size();) chars.push_back(utf8::next(text, i));
    std::vector<Sym> syms;
    for (char32_t c : chars) syms.push_back(platform::x11::keysym_for(c));
    planner.plan(syms);
    for (size_t i = 0; i < syms.size(); ++i) {
      if (auto p = plain.find(syms[i], group)) {
        planner.typed_plain(syms[i]);
        read(*p);
        continue;
      }
      const auto before = planner.mapped();
      auto step = planner.type(syms[i], plain);
      ASSERT_TRUE(step) << "no spare for U+" << std::hex << static_cast<uint32_t>(chars[i]);
      if (step->change) {
        ++changes;
        for (const auto& [slot, sym] : step->change->slots) {
          auto old = before.find(slot);
          if (old == before.end()) continue;
          const size_t needed_old =
              std::find(syms.begin() + static_cast<std::ptrdiff_t>(i), syms.end(), old->second) -
              syms.begin();
          const size_t needed_new =
              std::find(syms.begin() + static_cast<std::ptrdiff_t>(i), syms.end(), sym) -
              syms.begin();
          EXPECT_GT(needed_old, needed_new) << "a change took a keysym needed sooner, at " << i;
        }
        write_spares();
      }
      read(Press{step->slot.code, step->slot.group, step->shift});
    }
  }
};

std::string mixed(size_t chars) {
  const std::string pieces[] = {
      "Привет, мир! ",       "Съешь же ещё этих мягких французских булок. ",
      "Hello, World 2024; ", "The quick brown fox (jumps) over the lazy dog. ",
      "Ёж и ЭХО — 42%.\n",   "naïve café: déjà vu? "};
  std::string out;
  for (size_t i = 0, n = 0; n < chars; ++i) {
    const std::string& piece = pieces[i % std::size(pieces)];
    for (size_t j = 0; j < piece.size() && n < chars; ++n) utf8::append(out, utf8::next(piece, j));
  }
  return out;
}

// 120 characters no key gives (CJK), in a cycle three times over: more than the 40 spare slots;
// with `between` before each of them.
std::string beyond_the_spares(const std::string& between = "") {
  std::string out;
  for (int round = 0; round < 3; ++round) {
    for (char32_t c = 0x4E00; c < 0x4E00 + 120; ++c) {
      out += between;
      utf8::append(out, c);
    }
  }
  return out;
}

// Every letter of an alphabet in both cases (`first` to `last` lower case, upper 32 below).
std::string alphabet(char32_t first, char32_t last) {
  std::string out;
  for (char32_t c = first; c <= last; ++c) utf8::append(out, c);
  for (char32_t c = first; c <= last; ++c) utf8::append(out, c - 32);
  return out;
}

TEST(TypingPlan, TextsArriveExactlyWithFewMapChanges) {
  struct Case {
    const char* name;
    unsigned mods;
    int group;
    std::string text;
    int most_changes;
  };
  const std::string locks = "abc ABC привет ПРИВЕТ Ёж ёж café ÉTÉ 123 !?\n\ttab";
  const Case cases[] = {
      // Only what neither group has (é, ï, à, —) goes on spare keys, all in one change.
      {"mixed text, the first group active", 0, 0, mixed(2000), 1},
      {"mixed text, the second group locked", 0, 1, mixed(2000), 1},
      // The other group's keys, latched: no spare at all.
      {"Cyrillic, the first group active", 0, 0, alphabet(U'а', U'я') + "ёЁ", 0},
      {"Latin, the second group locked", 0, 1, alphabet(U'a', U'z'), 0},
      {"Caps Lock on", kLockMod, 0, locks, 1},
      {"Caps Lock on, the second group locked", kLockMod, 1, locks, 1},
      {"Caps Lock and Num Lock on", kLockMod | kNumLock, 1, locks, 1},
      {"Num Lock on: digits from the digit keys", kNumLock, 0, "1 11 1", 0},
      {"Shift held", kShiftMod, 0, "abc ABC привет", 1},
      {"emoji and other planes", 0, 0, "😀👍🏽 𝄞 ok 😀", 1},
      // Each change fills every slot; the cycle needs the slots again in the same order.
      {"more keysyms than spare slots", 0, 0, beyond_the_spares(), 9},
      // é stays mapped: it is needed again before any of the next ones.
      {"one keysym needed all along", 0, 0, beyond_the_spares("é"), 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Typist t(c.mods, c.group);
    t.type(c.text);
    EXPECT_EQ(t.typed, c.text);
    EXPECT_LE(t.changes, c.most_changes);
  }
}

TEST(TypingPlan, ACharacterOffThePlanEndsItAndStillArrives) {
  Typist t(0, 0);
  t.type("é");
  // Typed without its plan: "ü" was never announced.
  auto step = t.planner.type(platform::x11::keysym_for(U'ü'), t.plain);
  ASSERT_TRUE(step);
  ASSERT_TRUE(step->change);
  t.write_spares();
  t.typed.clear();
  t.read(Press{step->slot.code, step->slot.group, step->shift});
  EXPECT_EQ(t.typed, "ü");
  EXPECT_EQ(t.planner.mapped().size(), 2u) << "é stays where it was";
}

}  // namespace
