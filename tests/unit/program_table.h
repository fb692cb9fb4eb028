// The program's own option table, declared as InitProcess declares it, for
// tests of the options and of what is built from them.
#pragma once

#include <cstdint>
#include <memory>

#include "config/options.h"
#include "internal/exporter/options.h"
#include "internal/server/ratelimit_middlware.h"
#include "platform/flags/application.h"

namespace quillon::test_support {

// A terminal 80 columns wide, for Parse.
inline int64_t Width80(platform::flags::Stream) { return 80; }

// A fresh table; the modules' accessors read it until the next one is
// declared.
inline std::unique_ptr<platform::flags::Application> ProgramTable() {
  auto app = std::make_unique<platform::flags::Application>();
  config::DeclareOptions(*app);
  exporter::DeclareOptions(*app);
  server::DeclareOptions(*app);
  return app;
}

}  // namespace quillon::test_support
