// The handle toolkit of the process (platform/handle.h) under the shell's names.
#pragma once

#include "platform/handle.h"

namespace shell {

using platform::FreeWith;
using platform::Handle;
using platform::UniqueFd;

}  // namespace shell
