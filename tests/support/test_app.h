// A headless application for native tests: built from the given context (an empty one by
// default), with a window opened for each label given.
#pragma once

#include <initializer_list>
#include <memory>
#include <stdexcept>

#include "shell/app.h"
#include "shell/headless.h"

namespace testing_support {

// Throws when the application or a window cannot be made: the test fails with the message.
inline std::unique_ptr<shell::App> headless_app(shell::Context context = {},
                                                std::initializer_list<const char*> windows = {}) {
  auto app = shell::Builder()
                 .window_host(std::make_unique<shell::HeadlessWindowHost>())
                 .build(std::move(context));
  if (!app) throw std::runtime_error(app.error());
  for (const char* label : windows) {
    shell::WindowConfig config;
    config.label = label;
    if (auto w = (*app)->create_window(config); !w) throw std::runtime_error(w.error());
  }
  return std::move(*app);
}

}  // namespace testing_support
