/*
 * Checks a command's JSON argument object against a list of specs, then reads the accepted values
 * as C++ types. check_args hands each spec to check_one, which settles missing and null values
 * before matches tests the type, and the first failure ends the check. check_record applies the
 * same check to a structure and turns its list form into an object keyed by field name. The Args
 * readers build no refusal text of their own, so a command must check first, with specs that agree
 * with its reads.
 */
#include "shell/args.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace shell {
namespace {

// These phrases complete "expected ..." in a refusal; the integer ranges spelled out here must
// stay equal to the limits that matches applies.
const char* type_name(ArgType t) {
  switch (t) {
    case ArgType::String:
      return "a string";
    case ArgType::Bool:
      return "a boolean";
    case ArgType::Float64:
      return "a number";
    case ArgType::U16:
      return "an integer from 0 to 65535";
    case ArgType::U32:
      return "an integer from 0 to 4294967295";
    case ArgType::U64:
      return "an integer from 0 to 18446744073709551615";
    case ArgType::Object:
      return "an object";
    case ArgType::Record:
      return "an object or a list";
    case ArgType::List:
      return "a list";
    case ArgType::StringPairs:
      return "a list of [name, value] pairs of strings";
    case ArgType::Any:
      return "a value";
  }
  return "a value";
}

// Parsed non-negative integers are stored as unsigned and negative ones as signed, but native code
// can also build a signed value from an int, so both forms are handled. With max 65535, 65535
// passes and 65536 fails.
bool fits_unsigned(const json& v, uint64_t max) {
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= max;
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    // The sign is tested before the cast, because uint64_t(-1) is 18446744073709551615 and would
    // pass as a U64.
    return i >= 0 && uint64_t(i) <= max;
  }
  // nlohmann parses integers beyond 64 bits, and numbers written with a fraction or exponent,
  // as floating point: neither is an unsigned integer argument.
  return false;
}

bool is_string_pair(const json& v) {
  return v.is_array() && v.size() == 2 && v[0].is_string() && v[1].is_string();
}

bool matches(ArgType t, const json& v) {
  switch (t) {
    case ArgType::String:
      return v.is_string();
    case ArgType::Bool:
      return v.is_boolean();
    // Integers count as well: 3 passes just as 3.5 does.
    case ArgType::Float64:
      return v.is_number();
    case ArgType::U16:
      return fits_unsigned(v, std::numeric_limits<uint16_t>::max());
    case ArgType::U32:
      return fits_unsigned(v, std::numeric_limits<uint32_t>::max());
    case ArgType::U64:
      return fits_unsigned(v, std::numeric_limits<uint64_t>::max());
    case ArgType::Object:
      return v.is_object();
    case ArgType::Record:
      return v.is_object() || v.is_array();
    case ArgType::List:
      return v.is_array();
    case ArgType::StringPairs:
      // An empty list passes, since all_of holds for no elements; one malformed pair refuses the
      // whole list.
      return v.is_array() && std::all_of(v.begin(), v.end(), is_string_pair);
    case ArgType::Any:
      return true;
  }
  return false;
}

std::string key_path(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

// What a value is, in the words of the expected types (never the value itself).
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::string:
      return "a string";
    case json::value_t::array:
      // The count shows why a list was refused for a record: "a list of 1 value" where two were
      // needed.
      return fmt::format("a list of {} value{}", v.size(), v.size() == 1 ? "" : "s");
    case json::value_t::object:
      return "an object";
    default:
      return v.is_number() ? "a number" : v.type_name();
  }
}

// The argument error of a value that is not what the command expects.
std::string wrong_arg(std::string_view command, std::string_view key, std::string_view expected,
                      const json& got) {
  // An empty key means the argument object as a whole is wrong, so there is no key to name.
  if (key.empty()) {
    return fmt::format("invalid args for command `{}`: expected {}, got {}", command, expected,
                       describe(got));
  }
  return fmt::format("invalid args `{}` for command `{}`: expected {}, got {}", key, command,
                     expected, describe(got));
}

// A null pointer means the key is absent, while a JSON null is a value that is present. A required
// string given as null therefore gets "expected a string, got null", not "missing required key".
Status check_one(std::string_view command, const ArgSpec& spec, const json* value,
                 std::string_view path) {
  if (!value || (spec.optional && value->is_null())) {
    // An absent Any argument passes even when it is not marked optional; Args::value later reads
    // it as null.
    if (spec.optional || spec.type == ArgType::Any) return {};
    return fail(fmt::format("invalid args `{}` for command `{}`: missing required key",
                            key_path(path, spec.key), command));
  }
  if (matches(spec.type, *value)) return {};
  // The value itself stays out of the text: it may be a secret.
  return fail(wrong_arg(command, key_path(path, spec.key),
                        spec.optional ? fmt::format("{} or null", type_name(spec.type))
                                      : std::string(type_name(spec.type)),
                        *value));
}

}  // namespace

Status check_args(std::string_view command, std::span<const ArgSpec> specs, const json& args,
                  std::string_view path) {
  // A command without arguments may be called with none at all.
  if (args.is_null() && specs.empty() && path.empty()) return {};
  // Null also ends up here when there are specs, even if all are optional, or when a nested value
  // is checked.
  if (!args.is_object()) return fail(wrong_arg(command, path, "an object", args));
  for (const auto& spec : specs) {
    auto it = args.find(spec.key);
    // The first refusal is returned, so later specs go unchecked and a caller sees one error at a
    // time.
    if (auto ok = check_one(command, spec, it == args.end() ? nullptr : &*it, path); !ok) return ok;
  }
  return {};
}

Result<json> check_record(std::string_view command, std::string_view path,
                          std::span<const ArgSpec> fields, const json& value) {
  if (value.is_object()) {
    if (auto ok = check_args(command, fields, value, path); !ok) return fail(ok.error());
    // The copy keeps keys that no field names, whereas an object built from a list holds only the
    // fields.
    return value;
  }
  // The length must match exactly, so a list cannot leave out an optional field; it holds the
  // place with null. For fields host and port, ["a", 1] becomes {"host": "a", "port": 1}.
  if (!value.is_array() || value.size() != fields.size()) {
    return fail(wrong_arg(command, path,
                          fmt::format("an object or a list of {} values", fields.size()), value));
  }
  json object = json::object();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (auto ok = check_one(command, fields[i], &value[i], path); !ok) return fail(ok.error());
    object[std::string(fields[i].key)] = value[i];
  }
  return object;
}

// Throws when the key is absent, so an argument that may be missing has to be read through value
// or opt_str.
const json& Args::at(std::string_view key) const { return object_->at(std::string(key)); }
std::string Args::str(std::string_view key) const { return at(key).get<std::string>(); }
std::optional<std::string> Args::opt_str(std::string_view key) const {
  const json& v = value(key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}
bool Args::boolean(std::string_view key) const { return at(key).get<bool>(); }
double Args::f64(std::string_view key) const { return at(key).get<double>(); }
// The narrowing loses nothing only if the argument was checked as U16; a value of 65536 checked as
// U32 would read as 0 here.
uint16_t Args::u16(std::string_view key) const { return uint16_t(at(key).get<uint64_t>()); }
uint32_t Args::u32(std::string_view key) const { return uint32_t(at(key).get<uint64_t>()); }
uint64_t Args::u64(std::string_view key) const { return at(key).get<uint64_t>(); }
const json& Args::record(std::string_view key) const { return at(key); }
const json& Args::value(std::string_view key) const {
  // Static because a reference to it is returned and must stay valid after the call.
  static const json kNull;
  auto it = object_->find(key);
  return it == object_->end() ? kNull : *it;
}

}  // namespace shell
