// Errors are values: a result or the plain message the caller shows ("step: cause"). One
// definition for the whole process, in platform/result.h; the shell uses it under its own name.
#pragma once

#include "platform/result.h"

namespace shell {

using platform::fail;
using platform::Result;
using platform::Status;

}  // namespace shell
