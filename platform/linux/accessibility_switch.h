// The desktop's accessibility switch: org.a11y.Status IsEnabled on the session bus, which the
// accessibility bus launcher keeps as the desktop's persisted toolkit-accessibility setting. Qt
// and Chromium export their accessibility trees only while it is on, so we turn it on while we
// run, and off again at exit, but only what we changed: never once an assistive tool uses it.
// What we changed is recorded for this user ($XDG_STATE_HOME/talvo/accessibility-switch, else
// ~/.local/state/...) before the switch is turned, so that the next start can take back what a
// killed or crashed run left on.
#pragma once

#include <filesystem>
#include <optional>

namespace platform::x11 {

// Whether a session bus can be reached without starting one: GLib would otherwise try to
// autolaunch a bus through X11 on a desktop that has none.
bool session_bus_configured();

// At start. Turns the switch on when it is off, recording it first. A record left by a run that
// did not end normally is taken over while the switch is still on and no assistive tool uses it
// (our exit then turns it off), and dropped otherwise; a record of another running instance is
// left alone, and so is the switch.
void claim_accessibility_switch();

// At exit. Turns the switch off when we turned it on (or took over a record) and no assistive
// tool uses it now (a screen reader is enabled, or another client listens for accessibility
// events), then drops our record. Does nothing when we changed nothing.
void restore_accessibility_status();

// Where the record is kept; none without a home folder.
std::optional<std::filesystem::path> accessibility_record_path();

}  // namespace platform::x11
