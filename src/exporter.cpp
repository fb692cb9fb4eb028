#include "exporter.h"

#include <sys/resource.h>

#include <system_error>
#include <thread>

#include "config/options.h"
#include "internal/exporter/options.h"
#include "internal/server/ratelimit_middlware.h"
#include "internal/server/server.h"
#include "pkg/logger/logger.h"
#include "platform/flags/process.h"
// QUILLON_REVISION, written by the build.
#include "quillon_revision.h"

namespace quillon {

namespace {

bool requests_left_running = false;  // only the main thread uses it

// Every connection holds a descriptor, and the usual soft limit of 1024 is far
// below what a host's scrapers and probes can open at once; the hard limit is
// what the administrator meant to allow. Failure leaves the soft limit as it
// was, and the accept loop's back-off covers running out.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return;  // the soft limit stays as it was
}

}  // namespace

Error InitProcess(int argc, char** argv) {
  raiseOpenFileLimit();
  platform::flags::SetProcessArguments(argc, argv);
  // The parser's built-ins are declared with it; then the modules in order.
  platform::flags::Application& command_line = platform::flags::CommandLine();
  config::DeclareOptions(command_line);
  exporter::DeclareOptions(command_line);
  server::DeclareOptions(command_line);
  return Error();
}

Error Run(std::string name, std::string version) {
  logger::InitDefaultLog();
  std::unique_ptr<server::Server> server =
      server::NewServer(std::move(name), std::move(version), QUILLON_REVISION);
  server->PrintVersion();
  if (Error error = server->SetUp()) {
    logger::Logf(logger::Level::kError, "SetUp error: {}", error);
    return error;
  }
  std::thread serving;
  try {
    serving = std::thread([&server] {
      if (Error error = server->Run()) {
        logger::Logf(logger::Level::kError, "Run error: {}", error);
        server->SetError(error);
      }
      server->Exit();
    });
  } catch (const std::system_error& e) {
    Error error(std::string("cannot start the serving thread: ") + e.what());
    logger::Logf(logger::Level::kError, "SetUp error: {}", error);
    return error;
  }
  server->ExitSignal.Wait();
  server->Stop();
  logger::Logf(logger::Level::kInfo, "Exit exporter server completed");
  // The serving thread runs only the accept loop, which Stop has ended
  // whatever the handlers are doing.
  serving.join();
  Error error = server->GetError();
  if (server->RequestsLeftRunning()) {
    requests_left_running = true;
    // Left for the handlers still running; the process ends next.
    static_cast<void>(server.release());
  }
  return error;
}

bool RequestsLeftRunning() { return requests_left_running; }

}  // namespace quillon
