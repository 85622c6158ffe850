// GLib's handles of the toolkit (platform/glib_handle.h) under the shell's names.
#pragma once

#include "platform/glib_handle.h"
#include "shell/handle.h"

namespace shell {

using platform::GBytesPtr;
using platform::GCharPtr;
using platform::GErrorPtr;
using platform::GObjectPtr;
using platform::GVariantPtr;

}  // namespace shell
