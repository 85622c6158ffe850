// The loopback listener's input: the bytes of one read, decoded and cut to the first line as
// the sign-in does, then parsed as the callback. Also checks that the URL parser's output parses
// again to itself.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/url.h"
#include "platform/utf8.h"
#include "src/commands/norik.h"
#include "src/secrets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > commands::kLoopbackReadLimit) size = commands::kLoopbackReadLimit;
  std::string text = utf8::lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string_view line = text;
  if (auto lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  auto out = commands::parse_loopback_callback(line, "state-1");
  using Kind = commands::LoopbackCallback::Kind;
  if (out.kind == Kind::Success && (out.state != "state-1" || out.code.empty())) std::abort();
  if ((out.kind == Kind::Failure || out.kind == Kind::Malformed) && out.message.empty())
    std::abort();

  // A serialised URL is a fixed point of parse-then-serialise.
  auto words = utf8::split_white_space(line);
  for (auto word : words) {
    auto u = url::parse(word);
    if (!u) continue;
    std::string once = u->serialize();
    auto again = url::parse(once);
    if (!again || again->serialize() != once) std::abort();
  }
  return 0;
}
