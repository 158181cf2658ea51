// The local HTTP server on PORT: the JSON API and the pages, over the event-driven server of
// http_server.h. Every request is answered on a worker thread and reads the Service's current
// Brain once, so a switch in the middle of a request does not change what it answers from.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tulvex::service {

class Service;

// Opens a web address outside the window (the desktop shell sets it); "/api/open_url" runs it
// for addresses of the host's own web site only.
using OpenUrlHook = std::function<void(const std::string&)>;
void set_open_url_hook(OpenUrlHook hook);
OpenUrlHook open_url_hook();

class HttpApi {
 public:
  explicit HttpApi(Service& service);
  ~HttpApi();
  HttpApi(const HttpApi&) = delete;
  HttpApi& operator=(const HttpApi&) = delete;

  // Binds the address and port (0 picks a free port); answers the port. Throws when the port
  // cannot be bound.
  int bind(const std::string& address, int port);
  // Starts serving on the bound port (the server runs on threads of its own).
  void start();
  // Stops serving; waits for the answers being computed. Safe to call more than once and
  // from any thread.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Addresses reported to the pages.
std::string phone_url();
std::string overlay_url();
std::string signin_url();

}  // namespace tulvex::service
