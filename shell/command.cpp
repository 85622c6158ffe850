#include "shell/command.h"

#include <fmt/format.h>

#include <limits>

namespace shell {

Responder::Responder(Sink sink) : channel_(std::make_shared<Channel>()) {
  channel_->sink = std::move(sink);
}

void Responder::answer(Result<json> result) const {
  if (!channel_ || channel_->used.exchange(true)) return;
  if (channel_->sink) channel_->sink(std::move(result));
}

bool Responder::answered() const { return channel_ && channel_->used.load(); }

namespace {

const char* type_name(ArgType t) {
  switch (t) {
    case ArgType::String: return "a string";
    case ArgType::OptString: return "a string or null";
    case ArgType::Bool: return "a boolean";
    case ArgType::Float64: return "a number";
    case ArgType::U16: return "an integer from 0 to 65535";
    case ArgType::U32: return "an integer from 0 to 4294967295";
    case ArgType::U64: return "an integer from 0 to 18446744073709551615";
    case ArgType::Record: return "an object";
  }
  return "a value";
}

bool fits_unsigned(const json& v, uint64_t max) {
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= max;
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    return i >= 0 && uint64_t(i) <= max;
  }
  // nlohmann parses integers beyond 64 bits, and numbers written with a fraction or exponent,
  // as floating point: neither is an unsigned integer argument.
  return false;
}

bool matches(ArgType t, const json& v) {
  switch (t) {
    case ArgType::String: return v.is_string();
    case ArgType::OptString: return v.is_string() || v.is_null();
    case ArgType::Bool: return v.is_boolean();
    case ArgType::Float64: return v.is_number();
    case ArgType::U16: return fits_unsigned(v, std::numeric_limits<uint16_t>::max());
    case ArgType::U32: return fits_unsigned(v, std::numeric_limits<uint32_t>::max());
    case ArgType::U64: return fits_unsigned(v, std::numeric_limits<uint64_t>::max());
    case ArgType::Record: return v.is_object() || v.is_array();
  }
  return false;
}

}  // namespace

Status check_args(std::string_view command, std::span<const ArgSpec> specs, const json& args) {
  if (!args.is_object() && !(args.is_null() && specs.empty())) {
    return fail(fmt::format("invalid args for command `{}`: arguments must be an object", command));
  }
  for (const auto& spec : specs) {
    auto it = args.is_object() ? args.find(spec.key) : args.end();
    if (args.is_null() || it == args.end()) {
      if (spec.type == ArgType::OptString) continue;
      return fail(fmt::format("invalid args `{}` for command `{}`: missing required key `{}`",
                              spec.key, command, spec.key));
    }
    if (!matches(spec.type, *it)) {
      // The value itself stays out of the text: it may be a secret.
      return fail(fmt::format("invalid args `{}` for command `{}`: expected {}, got {}", spec.key,
                              command, type_name(spec.type), it->type_name()));
    }
  }
  return {};
}

const json& Args::at(std::string_view key) const { return object_->at(std::string(key)); }
std::string Args::str(std::string_view key) const { return at(key).get<std::string>(); }
std::optional<std::string> Args::opt_str(std::string_view key) const {
  auto it = object_->find(key);
  if (it == object_->end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}
bool Args::boolean(std::string_view key) const { return at(key).get<bool>(); }
double Args::f64(std::string_view key) const { return at(key).get<double>(); }
uint16_t Args::u16(std::string_view key) const { return uint16_t(at(key).get<uint64_t>()); }
uint32_t Args::u32(std::string_view key) const { return uint32_t(at(key).get<uint64_t>()); }
uint64_t Args::u64(std::string_view key) const { return at(key).get<uint64_t>(); }
const json& Args::record(std::string_view key) const { return at(key); }

}  // namespace shell
