// Internals of the simulated desktop's control verbs, shared by their two sources (the event
// taps' header and the desktop's cannot share one translation unit).
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "src/control.h"

namespace control::sim_verbs {

using shell::fail;
using shell::json;
using shell::Result;

// A key that is present but null fails here as "must be a string", not as "missing". An empty
// string is accepted.
inline Result<std::string> need_string(const json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end()) return fail(std::string(key) + " missing");
  if (!it->is_string()) return fail(std::string(key) + " must be a string");
  return it->get<std::string>();
}

// The outer Result carries a type error and the inner optional tells whether a value was given, so
// callers test the Result first. Null counts as not given.
inline Result<std::optional<std::string>> opt_string(const json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(std::string(key) + " must be a string");
  return std::optional<std::string>(it->get<std::string>());
}

inline Result<std::optional<double>> opt_number(const json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return std::optional<double>();
  if (!it->is_number()) return fail(std::string(key) + " must be a number");
  double v = it->get<double>();
  // is_number() is also true for a NaN or infinite double, so finiteness needs its own test.
  if (!std::isfinite(v)) return fail(std::string(key) + " must be finite");
  return std::optional<double>(v);
}

// A whole number within [min, max].
inline Result<std::optional<int64_t>> opt_int(const json& params, const char* key, int64_t min,
                                              int64_t max) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return std::optional<int64_t>();
  // The test is on the stored JSON type, so 3.0 is refused although its value is whole.
  if (!it->is_number_integer()) return fail(std::string(key) + " must be a whole number");
  // An unsigned value above INT64_MAX would turn negative when read as int64_t: 2^63 would become
  // INT64_MIN and could slip under `max`. Clamping keeps it large, so with a `max` of 100 it is
  // out of range.
  int64_t v = it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)
                  ? INT64_MAX
                  : it->get<int64_t>();
  if (v < min || v > max) return fail(std::string(key) + " is out of range");
  return std::optional<int64_t>(v);
}

// Builds on opt_int, so null is reported as "missing" here, unlike in need_string.
inline Result<int64_t> need_int(const json& params, const char* key, int64_t min, int64_t max) {
  auto v = opt_int(params, key, min, max);
  if (!v) return fail(v.error());
  if (!*v) return fail(std::string(key) + " missing");
  return **v;
}

// Only JSON booleans pass; 0, 1 and "true" are refused.
inline Result<std::optional<bool>> opt_bool(const json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return std::optional<bool>();
  if (!it->is_boolean()) return fail(std::string(key) + " must be true or false");
  return std::optional<bool>(it->get<bool>());
}

// The modifier-key and grant verbs (src/control_sim_keys.cpp).
void add_key_verbs(Registry& registry);
// The accessibility trust of the simulated desktop (src/control_sim.cpp).
void set_desktop_trusted(bool trusted);

}  // namespace control::sim_verbs
