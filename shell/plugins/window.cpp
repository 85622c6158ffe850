/*
 * Runs a page's window commands on the calling window and turns each outcome into JSON. The
 * handler checks the name, looks up the window, calls the matching method and passes its result to
 * answer, which resolves with the value or rejects with the error. The to_json overloads fix the
 * shapes that the page receives. The plug-in keeps no state between calls.
 */
#include "shell/plugins/window.h"

#include <fmt/format.h>

namespace shell::plugins {
namespace {

json to_json(PhysicalPosition p) { return {{"x", p.x}, {"y", p.y}}; }
json to_json(PhysicalSize s) { return {{"width", s.width}, {"height", s.height}}; }
json to_json(const Monitor& m) {
  // A monitor without a name is sent with a null name, so the key is present either way.
  return {{"name", m.name ? json(*m.name) : json()},
          {"position", to_json(m.position)},
          {"size", to_json(m.size)},
          {"scaleFactor", m.scale_factor}};
}
json to_json(const std::optional<Monitor>& m) { return m ? to_json(*m) : json(); }
json to_json(const std::vector<Monitor>& list) {
  json out = json::array();
  for (const auto& m : list) out.push_back(to_json(m));
  return out;
}
// Lets answer take a plain number such as the scale factor. It must stay above the template: a
// double has no namespace through which a later overload would be found.
json to_json(double d) { return d; }

template <class T>
void answer(const Responder& r, const Result<T>& value) {
  if (value) {
    r.resolve(to_json(*value));
  } else {
    r.reject(value.error());
  }
}

// For commands with no value to return; success reaches the page as null.
void answer(const Responder& r, const Status& status) {
  if (status) {
    r.resolve(nullptr);
  } else {
    r.reject(status.error());
  }
}

constexpr ArgSpec kSize[] = {{"width", ArgType::Float64}, {"height", ArgType::Float64}};
constexpr ArgSpec kPosition[] = {{"x", ArgType::Float64}, {"y", ArgType::Float64}};

class WindowPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "window"; }

  bool handle(App& app, std::string_view command, Invoke& call,
              std::optional<uint32_t> /*scope*/) override {
    // The chain below ends in a plain else for start_dragging, so a name added here without its
    // own branch would start a drag.
    static constexpr std::string_view kKnown[] = {
        "outer_size",      "inner_size",      "outer_position",  "inner_position",
        "scale_factor",    "current_monitor", "primary_monitor", "available_monitors",
        "cursor_position", "set_size",        "set_position",    "start_dragging"};
    if (std::find(std::begin(kKnown), std::end(kKnown), command) == std::end(kKnown)) return false;
    auto found = app.window(call.window);
    if (!found) {
      // Returning true means that the command belongs here, not that it worked.
      call.responder.reject(fmt::format("window not found: {}", call.window));
      return true;
    }
    Window& w = **found;
    const Responder& r = call.responder;
    if (command == "outer_size") {
      answer(r, w.outer_size());
    } else if (command == "inner_size") {
      answer(r, w.inner_size());
    } else if (command == "outer_position") {
      answer(r, w.outer_position());
    } else if (command == "inner_position") {
      answer(r, w.inner_position());
    } else if (command == "scale_factor") {
      answer(r, w.scale_factor());
    } else if (command == "current_monitor") {
      answer(r, w.current_monitor());
    } else if (command == "primary_monitor") {
      answer(r, w.primary_monitor());
    } else if (command == "available_monitors") {
      answer(r, w.available_monitors());
    } else if (command == "cursor_position") {
      answer(r, w.cursor_position());
    } else if (command == "set_size") {
      // A refused argument list still counts as handled, and the window is left as it was.
      if (!accept_args(call, kSize)) return true;
      Args args(call.args);
      answer(r, w.set_size({args.f64("width"), args.f64("height")}));
    } else if (command == "set_position") {
      if (!accept_args(call, kPosition)) return true;
      Args args(call.args);
      answer(r, w.set_position({args.f64("x"), args.f64("y")}));
    } else {
      answer(r, w.start_dragging());
    }
    return true;
  }
};

}  // namespace

std::shared_ptr<Plugin> window() { return std::make_shared<WindowPlugin>(); }

}  // namespace shell::plugins
