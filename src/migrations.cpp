#include "src/migrations.h"

namespace migrations {

// The schema's statements arrive with the SQL plug-in; until then there is nothing to apply.
std::vector<shell::Migration> all() { return {}; }

}  // namespace migrations
