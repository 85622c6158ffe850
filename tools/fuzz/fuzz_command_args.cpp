// The dispatcher's argument decoding: the first byte picks a command of the table, the rest is
// the JSON text of its argument object. Arguments the check accepts must read back without an
// exception, and the sign-in request must decode or fail with a message.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "shell/command.h"
#include "src/command_table.h"
#include "src/commands/norik.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto table = commands::table();
  const auto& def = table[data[0] % table.size()];
  auto args = shell::json::parse(reinterpret_cast<const char*>(data + 1),
                                 reinterpret_cast<const char*>(data + size), nullptr, false);
  if (args.is_discarded()) return 0;
  auto checked = shell::check_args(def.name, def.args, args);
  if (!checked) {
    if (checked.error().empty()) std::abort();
    return 0;
  }
  try {
    shell::Args read(args);
    for (const auto& spec : def.args) {
      if (spec.optional) {
        (void)read.value(spec.key);
        if (spec.type == shell::ArgType::String) (void)read.opt_str(spec.key);
        continue;
      }
      switch (spec.type) {
        case shell::ArgType::String:
          (void)read.str(spec.key);
          break;
        case shell::ArgType::Bool:
          (void)read.boolean(spec.key);
          break;
        case shell::ArgType::Float64:
          (void)read.f64(spec.key);
          break;
        case shell::ArgType::U16:
          (void)read.u16(spec.key);
          break;
        case shell::ArgType::U32:
          (void)read.u32(spec.key);
          break;
        case shell::ArgType::U64:
          (void)read.u64(spec.key);
          break;
        case shell::ArgType::Record: {
          const auto& record = read.record(spec.key);
          auto request = commands::decode_norik_request(record);
          if (!request && request.error().empty()) std::abort();
          if (request) {
            auto url =
                commands::build_norik_authorize_url(*request, "http://127.0.0.1:1/oauth/callback");
            if (!url && url.error().empty()) std::abort();
          }
          break;
        }
        case shell::ArgType::Object:
        case shell::ArgType::List:
        case shell::ArgType::StringPairs:
        case shell::ArgType::Any:
          (void)read.value(spec.key);
          break;
      }
    }
  } catch (...) {
    std::abort();  // accepted arguments that do not read back
  }
  return 0;
}
