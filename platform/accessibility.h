// The Accessibility interface: the trust check, the system-wide element and attribute reads
// ("AXFocusedUIElement", "AXRole", "AXSubrole", "AXValue"). A value is a string, a number or
// another element; an attribute that cannot be read gives nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace platform {

// A reference to an element of some application's interface. Opaque to callers.
struct AxElement {
  uint64_t id = 0;
  bool operator==(const AxElement&) const = default;
};

using AxValue = std::variant<std::string, double, AxElement>;

inline constexpr std::string_view kAxFocusedUIElement = "AXFocusedUIElement";
inline constexpr std::string_view kAxRole = "AXRole";
inline constexpr std::string_view kAxSubrole = "AXSubrole";
inline constexpr std::string_view kAxValue = "AXValue";

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // Whether this process may use the Accessibility interface.
  virtual bool is_process_trusted() = 0;
  // The element standing for the whole desktop; nothing when it cannot be created.
  virtual std::optional<AxElement> create_system_wide() = 0;
  // Reads one attribute; nothing when the call fails or the value is null.
  virtual std::optional<AxValue> copy_attribute_value(AxElement element,
                                                      std::string_view attribute) = 0;
};

// The Accessibility interface of the selected platform. Any thread.
Accessibility& accessibility();

}  // namespace platform
