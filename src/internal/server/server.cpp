#include "internal/server/server.h"

#include <chrono>
#include <cstdio>
#include <functional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/options.h"
#include "internal/exporter/collectors.h"
#include "internal/exporter/options.h"
#include "internal/exporter/registry.h"
#include "internal/exporter/settings_file.h"
#include "internal/server/head.h"
#include "internal/server/landpage.h"
#include "internal/server/ratelimit_middlware.h"
#include "internal/server/scrape.h"
#include "internal/server/scrape_state.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/output.h"
#include "pkg/ratelimit/ratelimit.h"
#include "platform/flags/process.h"
#include "platform/strconv/quote.h"
#include "platform/systemd/listen_fds.h"

namespace quillon::server {

using logger::Level;
using logger::Logf;

Server::Server(std::string name, std::string version, std::string revision)
    : Name(std::move(name)),
      Version(std::move(version)),
      Revision(std::move(revision)),
      commonConfig_(exporter::kDefaultConfig),
      promReg(std::make_unique<platform::prom::Registry>()) {}

std::unique_ptr<Server> NewServer(std::string name, std::string version, std::string revision) {
  if (version.empty()) version = "1.0.0";
  return std::make_unique<Server>(std::move(name), std::move(version), std::move(revision));
}

void Server::PrintVersion() { logger::Printf("{} version: {}\n", Name, Version); }

quillon::Error Server::SetUp() {
  parse();
  if (quillon::Error error = loadConfig()) {
    Logf(Level::kError, "SetUp error: {}", error);
    return error;
  }
  if (quillon::Error error = setupLog()) {
    Logf(Level::kError, "SetUp error: {}", error);
    return error;
  }
  if (quillon::Error error = setupHttpServer()) {
    Logf(Level::kError, "SetUp error: {}", error);
    return error;
  }
  if (quillon::Error error = exporter::Unpack(exporterConfig_)) {
    logger::Log(Level::kError, "Failed to unpack config: ", error);
    logger::Log(Level::kInfo, "Use default config");
  }
  exporter::OverrideScrapeUri(exporterConfig_, config::CommandLine().ScrapeUri);
  return registerCollectors();
}

quillon::Error Server::registerCollectors() {
  Result<std::shared_ptr<exporter::Registry>> collectors = exporter::NewCollectors(
      exporterConfig_, {.version = Version, .revision = Revision, .webConfig = webConfig_.get()});
  if (!collectors) return collectors.error();
  if (quillon::Error error = exporter::RegisterPrometheus(*promReg, std::move(*collectors))) {
    Logf(Level::kFatal, "{}", error);
    return error;
  }
  return {};
}

quillon::Error Server::loadConfig() {
  return exporter::LoadConfig(exporter::CommandLine().Config, commonConfig_);
}

void Server::parse() {
  // Help requests and bad command lines end the process here.
  platform::flags::ParseOrExit();
  config::CheckOptions();
}

quillon::Error Server::setupHttpServer() {
  if (quillon::Error error = loadWebConfig()) return error;
  Result<std::shared_ptr<platform::http::Router>> router = newRouter();
  if (!router) return router.error();
  Use(newMiddlewares());
  std::string address = fmt::format("{}:{}", commonConfig_.Address, commonConfig_.Port);
  std::vector<std::string> addresses{address};
  platform::http::ServerOptions options;
  options.webConfig = webConfig_.get();
  options.newWorkerState = [] { return std::make_unique<ScrapeState>(); };
  serviceManager_ = platform::systemd::ServiceNotifier::FromEnvironment();
  if (quillon::Error error = takeInheritedSockets(addresses, options)) return error;
  options.listening = [this](const std::string& at) { onListening(at); };
  bool tls = webConfig_ && webConfig_->Current()->tls;
  std::vector<std::string> urls;
  urls.reserve(addresses.size());
  for (const std::string& at : addresses) {
    urls.push_back(fmt::format("{}://{}", tls ? "https" : "http", at));
  }
  address = fmt::format("{}", fmt::join(addresses, ", "));
  std::string line =
      fmt::format("Listening and serving {} on [{}]\n", Name, fmt::join(urls, ", "));
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  server = std::make_unique<platform::http::Server>(
      address,
      [router = std::move(*router)](platform::http::ResponseWriter& w,
                                    const platform::http::Request& r) { router->ServeHTTP(w, r); },
      std::move(options));
  Logf(Level::kInfo, "Server is running on {}", address);
  return {};
}

void Server::onListening(const std::string& address) {
  // Socket activation has taken its variables by now, so the poller never
  // sees them, and it logs only once the listening line is out. A thread
  // that cannot start ends the start as a failed set-up does.
  quillon::Error error;
  if (webConfig_) error = webConfig_->Start();
  if (!error) {
    platform::http::Server* serving = server.get();
    error = serviceManager_->Ready(address, [serving](std::function<void()> passed) {
      serving->Probe(std::move(passed));
    });
  }
  if (error) {
    Logf(Level::kError, "SetUp error: {}", error);
    SetError(error);
    Exit();
  }
}

quillon::Error Server::takeInheritedSockets(std::vector<std::string>& addresses,
                                            platform::http::ServerOptions& options) {
  auto inherited = platform::systemd::TakeListeningSockets();
  if (!inherited) return inherited.error();
  if (inherited->empty()) return {};
  addresses.clear();
  for (const platform::systemd::InheritedSocket& socket : *inherited) {
    addresses.push_back(socket.address);
    options.listenFds.push_back(socket.fd);
    Logf(Level::kInfo, "Socket activation: serving on the socket handed over{}, {}{}",
         socket.name.empty() ? "" : fmt::format(" as {}", socket.name), socket.address,
         addresses.size() == 1 ? "; the address and port settings are not used" : "");
  }
  return {};
}

Result<std::shared_ptr<platform::http::Router>> Server::newRouter() {
  // The landing page and the icon own these routes; the metrics route may not
  // take their place, and the router refuses an empty pattern.
  const std::string& path = commonConfig_.MetricsPath;
  if (path.empty() || path == "/" || path == "/favicon.ico") {
    return std::unexpected(quillon::Error(fmt::format(
        "invalid metrics path {}: it must not be empty, \"/\" or \"/favicon.ico\"",
        platform::strconv::Quote(path))));
  }
  Result<LandingPageHandler> landing = NewLandingPage("", Name, {{path, "Metrics"}}, Version);
  if (!landing) {
    Logf(Level::kError, "Failed to create landing page: {}", landing.error());
    return std::unexpected(landing.error());
  }
  auto router = std::make_shared<platform::http::Router>();
  quillon::Error error = router->Handle(
      path, [this](platform::http::ResponseWriter& w, const platform::http::Request& r) {
        ServeHTTP(w, r);
      });
  if (!error) {
    error = router->Handle("/", [page = std::move(*landing)](platform::http::ResponseWriter& w,
                                                             const platform::http::Request& r) {
      page.ServeHTTP(w, r);
    });
  }
  if (!error) {
    error = router->Handle("/favicon.ico", [icon = NewFavicon()](platform::http::ResponseWriter& w,
                                                                 const platform::http::Request& r) {
      icon.ServeHTTP(w, r);
    });
  }
  if (error) return std::unexpected(std::move(error));
  return router;
}

std::vector<HandlerFunc> Server::newMiddlewares() const {
  const RatelimitOptions& options = RatelimitCommandLine();
  if (!options.Use) return {};
  std::shared_ptr<ratelimit::RateLimiter> limiter;
  if (auto built = ratelimit::NewRateLimiter(options.Interval, options.Size)) {
    limiter = std::move(*built);
  } else {
    Logf(Level::kError, "ratelimit middleware init error: {}", built.error());
  }
  return {Ratelimit(std::move(limiter))};
}

quillon::Error Server::Run() {
  signals_ = std::make_unique<utils::SignalWatcher>([this] { Exit(); });
  if (!signals_->StartFailure().empty()) {
    return quillon::Error("cannot start the signal thread: " + signals_->StartFailure());
  }
  Logf(Level::kInfo, "{} sucessfully setup. SetUp running.", Name);
  Logf(Level::kInfo, "Runing  {}", Name);
  quillon::Error error = server->ListenAndServe();
  if (error.Is(platform::http::Server::ServerClosed())) return {};
  Logf(Level::kError, "ListenAndServe Error: {}\n", error);
  return error;
}

void Server::Exit() {
  std::call_once(callback, [this] { ExitSignal.Close(); });
}

void Server::Stop() {
  if (serviceManager_) serviceManager_->Stopping();
  Logf(Level::kInfo, "Stopping Server");
  logger::LogOutput("Shutting down server...");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  quillon::Error error = server ? server->Shutdown(deadline) : quillon::Error();
  if (!error) {
    Logf(Level::kInfo, "Server gracefully stopped");
  } else if (error.Is(platform::http::Server::DeadlineExceeded())) {
    requestsLeftRunning_ = true;
    Logf(Level::kWarning, "Server shutdown timed out");
  } else {
    Logf(Level::kError, "Server Shutdown Error: {}", error);
  }
}

void Server::SetError(quillon::Error error) {
  std::lock_guard lock(errorMu_);
  error_ = std::move(error);
}

quillon::Error Server::GetError() {
  std::lock_guard lock(errorMu_);
  return error_;
}

void Server::Use(std::vector<HandlerFunc> middlewares) {
  for (auto& middleware : middlewares) handlers.push_back(std::move(middleware));
}

Request Server::createRequest(platform::http::ResponseWriter& writer,
                              const platform::http::Request& request) {
  Request record = NewRequest(writer, request);
  record.handlers = handlers;
  return record;
}

void Server::ServeHTTP(platform::http::ResponseWriter& writer,
                       const platform::http::Request& request) {
  Request record = createRequest(writer, request);
  for (const HandlerFunc& middleware : record.handlers) {
    middleware(record);
    if (record.Error) return;
  }
  // The worker's state; a request served outside the HTTP server (a test)
  // brings none and gets one for itself.
  std::unique_ptr<ScrapeState> own;
  auto* state = static_cast<ScrapeState*>(request.workerState());
  if (state == nullptr) state = (own = std::make_unique<ScrapeState>()).get();
  WriteScrape(*promReg, request, *state, writer);
}

}  // namespace quillon::server
