// A versioned database migration, as registered with the SQL plug-in.
#pragma once

#include <cstdint>
#include <string>

namespace shell {

struct Migration {
  enum class Kind { Up, Down };
  int64_t version = 0;
  std::string description;
  std::string sql;
  Kind kind = Kind::Up;
};

}  // namespace shell
