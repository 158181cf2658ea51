// A loopback HTTP server standing in for an outside service (the host, the listener-request
// relay, the release manifest): it answers with what the test tells it, records every request
// as it received it (gzip bodies decompressed), and can be told to fail: refuse connections,
// answer slowly, cut the connection, answer an error status or text that is not JSON.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace tulvex::testing {

struct Received {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> params;  // the query, decoded
  std::map<std::string, std::string> headers;      // names as sent
  std::string body;                                // decompressed when sent gzip
  std::string header(const std::string& name) const;
  std::string param(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::string body = "{}";
  double delay_s = 0;  // wait this long before answering
  bool cut = false;    // announce a body, then close the connection without sending it
};

class HttpDouble {
 public:
  using Handler = std::function<Reply(const Received&)>;

  HttpDouble();  // listens on 127.0.0.1, a free port
  // The same over HTTPS with the given certificate and key files (PEM); only where
  // `serves_tls()` (cpp-httplib's TLS needs OpenSSL, which the Windows build lacks).
  HttpDouble(std::string cert_file, std::string key_file);
  static bool serves_tls();
  ~HttpDouble();
  HttpDouble(const HttpDouble&) = delete;
  HttpDouble& operator=(const HttpDouble&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:{port}" ("https://" over TLS)

  // The answer for a path (any method); without one, `fallback`, by default 200 "{}".
  void on(const std::string& path, Handler handler);
  void fallback(Handler handler);
  // The same reply for every request from now on (replacing the path handlers).
  void answer_all(Reply reply);

  std::vector<Received> received() const;
  std::vector<Received> received(const std::string& path) const;
  size_t count(const std::string& path) const;
  void clear_received();

  // Closes the listening socket: connections are refused until `start`.
  void stop();
  // Listens again on the same port.
  void start();

 private:
  void serve();
  Reply reply_for(const Received& r);

  void make_server();

  std::string cert_file_, key_file_;  // empty: plain HTTP
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, Handler> handlers_;
  Handler fallback_;
  std::vector<Received> received_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

}  // namespace tulvex::testing
