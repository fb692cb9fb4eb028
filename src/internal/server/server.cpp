#include "internal/server/server.h"

#include <chrono>
#include <cstdio>
#include <functional>

#include <fmt/format.h>

#include "config/options.h"
#include "internal/exporter/options.h"
#include "internal/exporter/registry.h"
#include "internal/exporter/settings_file.h"
#include "internal/server/head.h"
#include "internal/server/landpage.h"
#include "internal/server/ratelimit_middlware.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/output.h"
#include "pkg/ratelimit/ratelimit.h"
#include "platform/flags/process.h"
#include "platform/prom/exposition.h"
#include "platform/strconv/quote.h"
#include "platform/systemd/listen_fds.h"

namespace quillon::server {

using logger::Level;
using logger::Logf;

Server::Server(std::string name, std::string version)
    : Name(std::move(name)),
      Version(std::move(version)),
      commonConfig_(exporter::kDefaultConfig),
      promReg(std::make_unique<platform::prom::Registry>()) {}

std::unique_ptr<Server> NewServer(std::string name, std::string version) {
  if (version.empty()) version = "1.0.0";
  return std::make_unique<Server>(std::move(name), std::move(version));
}

void Server::PrintVersion() { logger::Printf("{} version: {}\n", Name, Version); }

quillon::Error Server::SetUp() {
  parse();
  loadConfig();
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
  return {};
}

void Server::loadConfig() { exporter::LoadConfig(exporter::CommandLine().Config, commonConfig_); }

void Server::parse() {
  // Help requests and bad command lines end the process here.
  platform::flags::ParseOrExit();
  config::CheckOptions();
}

quillon::Error Server::setupHttpServer() {
  if (quillon::Error error = loadWebConfig()) return error;
  exporter::RegisterPrometheus(*promReg);
  Result<std::shared_ptr<platform::http::Router>> router = newRouter();
  if (!router) return router.error();
  Use(newMiddlewares());
  std::string address = fmt::format("{}:{}", commonConfig_.Address, commonConfig_.Port);
  platform::http::ServerOptions options;
  options.webConfig = webConfig_.get();
  if (quillon::Error error = takeListeningSocket(address, options)) return error;
  bool tls = webConfig_ && webConfig_->Current()->tls;
  std::string line =
      fmt::format("Listening and serving {} on [{}://{}]\n", Name, tls ? "https" : "http", address);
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

quillon::Error Server::takeListeningSocket(std::string& address,
                                           platform::http::ServerOptions& options) {
  serviceManager_ = platform::systemd::ServiceNotifier::FromEnvironment();
  options.listening = [this](const std::string& at) {
    if (quillon::Error error = serviceManager_->Ready(at, [this](std::function<void()> passed) {
          server->Probe(std::move(passed));
        })) {
      Logf(Level::kError, "SetUp error: {}", error);
      SetError(error);
      Exit();
    }
  };
  auto inherited = platform::systemd::TakeListeningSocket();
  if (!inherited) return inherited.error();
  if (!*inherited) return {};
  const platform::systemd::InheritedSocket& socket = **inherited;
  address = socket.address;
  options.listenFd = socket.fd;
  Logf(Level::kInfo,
       "Socket activation: serving on the socket handed over{}, {}; the address and port "
       "settings are not used",
       socket.name.empty() ? "" : fmt::format(" as {}", socket.name), address);
  if (socket.others > 0) {
    Logf(Level::kWarning, "Socket activation: {} more sockets handed over, closed unused",
         socket.others);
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
  platform::prom::Reply reply;
  std::vector<std::string_view> encodings = request.HeaderValues("Accept-Encoding");
  platform::prom::ServeMetrics(*promReg, request.Header("Accept"), encodings, reply,
                               writer.Body());
  writer.SetHeader("Content-Type", reply.contentType);
  if (!reply.contentEncoding.empty()) writer.SetHeader("Content-Encoding", reply.contentEncoding);
  if (reply.noSniff) writer.SetHeader("X-Content-Type-Options", "nosniff");
  writer.WriteHeader(reply.status);
}

}  // namespace quillon::server
