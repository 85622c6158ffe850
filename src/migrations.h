// The database migrations of "sqlite:talvo.db", versions 1 to 6, forward only.
#pragma once

#include <vector>

#include "shell/migration.h"

namespace migrations {
std::vector<shell::Migration> all();
}
