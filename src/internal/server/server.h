// The central record of the program and its lifecycle: NewServer builds it
// with defaults, SetUp runs the start-up steps, Run serves until the HTTP
// server is shut down, Exit fires the exit signal once, Stop shuts down
// gracefully within a second.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/settings.h"
#include "internal/exporter/config.h"
#include "internal/server/request.h"
#include "platform/errors/error.h"
#include "platform/http/message.h"
#include "platform/http/server.h"
#include "platform/prom/registry.h"
#include "platform/secure/reloader.h"
#include "platform/systemd/service.h"
#include "pkg/utils/event.h"
#include "pkg/utils/signal.h"

namespace quillon::server {

class Server {
 public:
  Server(std::string name, std::string version, std::string revision = "");

  // Logs the banner "<name> version: <version>\n" at info level.
  void PrintVersion();
  // Runs the start-up steps in order; an error only from the log switch,
  // the HTTP set-up or building the collectors.
  quillon::Error SetUp();
  // Serves until the HTTP server is shut down; none after a shutdown,
  // otherwise the listen or serve failure.
  quillon::Error Run();
  // Closes ExitSignal once; safe from any thread, any number of times.
  void Exit();
  // Graceful shutdown with a deadline of one second.
  void Stop();
  // Whether Stop's deadline passed with requests still running: they go on
  // using this server, which must then outlive them (the process ends
  // without destroying it).
  [[nodiscard]] bool RequestsLeftRunning() const { return requestsLeftRunning_; }

  // The metrics route: runs the middleware list, then the exposition.
  void ServeHTTP(platform::http::ResponseWriter& writer, const platform::http::Request& request);
  // Appends middlewares; only before serving starts.
  void Use(std::vector<HandlerFunc> middlewares);

  // The serving error, guarded because a late listener failure may race the
  // main task's read after a signal-driven stop.
  void SetError(quillon::Error error);
  quillon::Error GetError();

  // Fixed at construction.
  const std::string Name;
  const std::string Version;
  // The commit the binary was built from, for the health series; may be empty.
  const std::string Revision;
  // Closed once by Exit; the main task waits on it. Its own operations are
  // thread-safe, so it is shared as it is.
  utils::Event ExitSignal;

  // The common settings: the built-in defaults, then the settings file's.
  [[nodiscard]] const exporter::Config& CommonConfig() const { return commonConfig_; }
  // The exporter settings, filled by SetUp.
  [[nodiscard]] const config::Settings& ExporterConfig() const { return exporterConfig_; }
  // The web configuration SetUp loaded from web_config_file; null when the
  // key is empty. Serving threads read its Current() version.
  [[nodiscard]] platform::secure::Reloader* WebConfig() const { return webConfig_.get(); }

 private:
  // Parses the command line and runs the checks after parsing.
  void parse();
  // Reads the settings file into the common settings. Its problems are
  // logged and the defaults stay, except for a file that names the web
  // configuration without it being read, which ends the start.
  [[nodiscard]] quillon::Error loadConfig();
  // Moves logging to the rotating file of the logger settings; fails only on
  // a size text that does not parse.
  quillon::Error setupLog();
  // Loads the web configuration file when web_config_file is set; an
  // unreadable or invalid file fails set-up before anything listens.
  quillon::Error loadWebConfig();
  // Loads the web configuration, then builds the router, the middleware
  // list and the HTTP server.
  quillon::Error setupHttpServer();
  // Builds the collectors from the exporter settings and registers them,
  // complete, into the exposition registry; before serving starts.
  quillon::Error registerCollectors();
  // Socket activation: serves on every handed-over listening socket when
  // there are any, replacing `addresses` (the settings' one) with theirs.
  quillon::Error takeInheritedSockets(std::vector<std::string>& addresses,
                                      platform::http::ServerOptions& options);
  // Called by the HTTP server once it listens: starts the web configuration's
  // poller and tells the service manager (wiring its watchdog probe to the
  // server, which exists by then).
  void onListening(const std::string& address);
  // The metrics route, the landing page and the icon, in that order.
  Result<std::shared_ptr<platform::http::Router>> newRouter();
  // The rate limiter when use_ratelimit is on; otherwise none.
  [[nodiscard]] std::vector<HandlerFunc> newMiddlewares() const;
  Request createRequest(platform::http::ResponseWriter& writer,
                        const platform::http::Request& request);

  exporter::Config commonConfig_;
  config::Settings exporterConfig_;
  // The exposition registry: empty until registerCollectors registers the
  // collector registry. It and the middleware list are complete before
  // serving starts and read-only while serving, so requests read them
  // without a lock.
  std::unique_ptr<platform::prom::Registry> promReg;
  std::vector<HandlerFunc> handlers;
  std::mutex errorMu_;  // guards error_
  quillon::Error error_;
  std::once_flag callback;
  bool requestsLeftRunning_ = false;
  // Before the HTTP server, which serves with it, so it is destroyed after.
  std::unique_ptr<platform::secure::Reloader> webConfig_;
  std::unique_ptr<platform::http::Server> server;
  // After the HTTP server: its watchdog probes the server, so it ends first.
  std::unique_ptr<platform::systemd::ServiceNotifier> serviceManager_;
  // Last: it calls Exit, so it ends before anything else is destroyed.
  std::unique_ptr<utils::SignalWatcher> signals_;
};

// A new server with the built-in default settings; an empty version shows
// as "1.0.0".
std::unique_ptr<Server> NewServer(std::string name, std::string version,
                                  std::string revision = "");

}  // namespace quillon::server
