// The HTTP/1.1 server under the local API: event-driven (libmicrohttpd; epoll on Linux), so
// that idle phones and slow or hostile senders cost a little memory each and never a thread.
//
// One event thread reads every connection's requests and writes the answers. A request is
// handed to a small pool of worker threads once its headers and body are in; the event thread
// never waits for a handler, so a suggestion being computed does not hold up anyone else's
// answer. Requests that may take long have pools of their own (lanes): a library being
// rebuilt, or a service on the network that stays silent, never holds a worker that the
// everyday answers need. Limits are enforced before the thing they protect is read:
// headers beyond a count or size get 431, a compressed body 415, a body over the size cap 413
// (without reading it), and a connection that has not delivered a complete request within the
// deadline (from its opening or from its last answer) is closed.
//
// Threads: `screen` runs on the event thread and must be quick (it sees the headers only);
// `handle` runs on a worker. bind, start and stop may be called from any thread; stop waits for
// the handlers already running.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tulvex::platform::http {

struct Request {
  std::string method;
  std::string path;
  std::string peer;                                          // the client's address, "192.168.1.20"
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::vector<std::pair<std::string, std::string>> query;    // decoded, in the order sent
  std::string body;                                          // empty until the body is in

  // The first header of that name (case aside), or empty.
  std::string header(std::string_view name) const;
  // The first query parameter of that name, or absent.
  std::optional<std::string> param(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain";
  // Pages that other software loads as a source of its own (stream overlays) may be framed;
  // every other answer tells browsers never to show it inside another page.
  bool frameable = false;
};

struct Limits {
  size_t max_body_bytes = 1024 * 1024;
  size_t max_headers = 100;
  // Per connection, the request line and headers must fit in this (else 431).
  size_t connection_memory_bytes = 64 * 1024;
  unsigned max_connections = 1000;
  unsigned max_connections_per_address = 400;
  // A connection must deliver a whole request (headers and body) within this many seconds of
  // its opening or of its previous answer; an idle keep-alive connection is closed then too.
  unsigned request_deadline_s = 15;
  unsigned workers = 4;          // the everyday answers
  unsigned rebuild_workers = 2;  // Lane::rebuild
  unsigned network_workers = 2;  // Lane::network
  // Requests waiting for a worker of a lane of its own beyond this many are answered 503 at
  // once (the everyday lane is bounded by the connection limits alone).
  size_t max_waiting_per_lane = 32;
};

// Which pool of workers answers a request.
enum class Lane {
  everyday,  // pages and the API's quick answers
  rebuild,   // work that may take long on this computer (a library rebuilt)
  network,   // work that waits on a service on the network, which may stay silent
};

class Server {
 public:
  // Looks at a request's headers on the event thread: an answer refuses it at once, without
  // reading its body; absent lets it go on.
  using Screen = std::function<std::optional<Response>(const Request&)>;
  // Answers a complete request, on a worker thread.
  using Handle = std::function<Response(const Request&)>;
  // Chooses the lane of a complete request, on the event thread (quick: it sees the request).
  using Route = std::function<Lane(const Request&)>;

  Server(Limits limits, Screen screen, Handle handle, Route route);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the IPv4 address and port (0 picks a free port) and listens; answers the port.
  // Throws when the port cannot be bound.
  int bind(const std::string& address, int port);
  // Starts serving on the bound socket. Throws when the event loop cannot start.
  void start();
  // Stops serving: answers nothing new, waits for the handlers that are running, closes every
  // connection. Safe to call more than once and from any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tulvex::platform::http
