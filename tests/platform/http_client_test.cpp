// The HTTP(S) client against a loopback server: the same cases hold over libcurl and WinHTTP.
#include "platform/http_client.h"

#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT  // the server undoes gzip request bodies
#endif
#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace tulvex::platform::http_client;
using Clock = std::chrono::steady_clock;

// Sent as a header value on most requests, so that every error text can be searched for it:
// failures must never echo header values.
constexpr const char* kKey = "account-key-5f3a";

// The parts of one POST that the /post handler records; the server thread writes them under mu_.
struct Seen {
  std::string method, body;
  httplib::Headers headers;
};

// Runs a real server on loopback on its own thread; each test gets a fresh fixture, so seen_
// starts empty.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello there", "text/plain");
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such thing", "text/plain");
    });
    server_.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/hello");
    });
    // Holds the answer back for up to 10 s, and releases it at once when TearDown sets closing_.
    server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(10), [this] { return closing_; });
      res.set_content("late", "text/plain");
    });
    server_.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      // Announces 100 bytes, then closes the connection without them.
      res.set_content_provider(100, "text/plain",
                               [](size_t, size_t, httplib::DataSink&) { return false; });
    });
    // Answers with n bytes of 'x', for checking the client's answer size limit.
    server_.Get("/bytes", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.get_param_value("n")), 'x'), "text/plain");
    });
    // Records the request and answers 201 "taken", so a test can check what reached the server and
    // what came back.
    server_.Post("/post", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_.push_back({req.method, req.body, req.headers});
      res.status = 201;
      res.set_content("taken", "text/plain");
    });
    // The whole body takes about 3 s, although each byte arrives well inside 1 s, so only a limit
    // on the whole exchange can stop it at 1 s.
    server_.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
      // 30 bytes, one every 100 ms.
      res.set_content_provider(30, "text/plain",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                 return sink.write(offset % 2 ? "a" : "b", 1);
                               });
    });
    // Binds to a free port on the loopback address; a value that is not positive means binding
    // failed.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits until the listener runs, so the first request does not race it.
    while (!server_.is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  // closing_ is set and notified before stop, so a /slow handler returns at once; without this,
  // join could wait up to 10 s.
  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Returns a copy taken under the lock, since handlers append from the server thread.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  std::vector<Seen> seen_;
};

TEST_F(HttpClientTest, Exchanges) {
  // Exactly MAX_ANSWER_BYTES must be accepted, and one byte more refused.
  const std::string largest = "/bytes?n=" + std::to_string(MAX_ANSWER_BYTES);
  const std::string over = "/bytes?n=" + std::to_string(MAX_ANSWER_BYTES + 1);
  // Speaks HTTPS to the plain-HTTP port, so the handshake fails.
  const std::string tls_to_plain = "https://127.0.0.1:" + std::to_string(port_) + "/hello";
  struct Case {
    const char* what;
    std::string url;  // a path on the server, or a whole URL
    double timeout_s;
    long status;
    Failure failure;
    const char* body;  // nullptr: not checked
    size_t body_size;
    // Together with error, an empty string means the error must be empty.
    const char* error;  // nullptr: any text when failing
  };
  const Case cases[] = {
      {"a GET answered", "/hello", 5, 200, Failure::none, "hello there", 11, ""},
      {"a not-found keeps its status", "/missing", 5, 404, Failure::none, "no such thing", 13, ""},
      {"a redirect is not followed", "/moved", 5, 302, Failure::none, nullptr, 0, ""},
      {"a refused connection", "http://127.0.0.1:1/hello", 5, 0, Failure::unreachable, "", 0,
       nullptr},
      {"not http(s)", "ftp://127.0.0.1/hello", 5, 0, Failure::unreachable, "", 0, nullptr},
      {"TLS spoken to a plain HTTP server", tls_to_plain, 2, 0, Failure::unreachable, "", 0,
       nullptr},
      {"an answer cut short", "/cut", 5, 0, Failure::other, "", 0, nullptr},
      {"an answer of the largest size", largest, 20, 200, Failure::none, nullptr, MAX_ANSWER_BYTES,
       ""},
      {"an answer one byte too large", over, 20, 0, Failure::other, nullptr, 0, "answer too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Request request;
    // A path starting with '/' is put on the test server; anything else is used as a whole URL.
    request.url = c.url.front() == '/' ? url(c.url) : c.url;
    request.timeout_s = c.timeout_s;
    request.headers = {{"X-Account-Key", kKey}};
    const Response r = send(request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.failure, c.failure);
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
    // The body size is checked even when the body text is not, so failures must leave the body
    // empty.
    EXPECT_EQ(r.body.size(), c.body_size);
    if (c.error) {
      EXPECT_EQ(r.error, c.error);
    } else {
      EXPECT_FALSE(r.error.empty());
    }
    // Whatever went wrong, the error text must not contain the header value.
    EXPECT_EQ(r.error.find(kKey), std::string::npos) << r.error;
  }
}

TEST_F(HttpClientTest, AnAnswerSlowerThanTheTimeOutFailsInTime) {
  struct Case {
    const char* what;
    const char* path;
  };
  const Case cases[] = {
      {"the headers come late", "/slow"},
      {"the body comes slowly", "/trickle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Request request;
    request.url = url(c.path);
    // Both paths would take far longer than 1 s to finish: /slow waits up to 10 s, and /trickle
    // about 3 s.
    request.timeout_s = 1;
    const auto start = Clock::now();
    const Response r = send(request);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(r.failure, Failure::other);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.body.empty());
    EXPECT_FALSE(r.error.empty());
    // At least 0.8 s shows that the client waited for the limit; under 3.0 s shows that it gave up
    // rather than reading /trickle to its end.
    EXPECT_GE(took, 0.8);
    EXPECT_LT(took, 3.0);
  }
}

TEST_F(HttpClientTest, PostsArriveWithTheirHeadersAndBody) {
  // Built in two steps: GCC 12 warns (wrongly) about std::string(n, c) + "..." here.
  std::string text(5000, 'a');
  // Non-ASCII UTF-8 after 5000 bytes, so the body is worth compressing and must survive it byte
  // for byte.
  text.append(R"({"tracks":["één","two"]})");
  struct Case {
    const char* what;
    std::string body;
    int gzip_level;
    bool gzipped;
  };
  // gzip_level -1 sends the body plainly; levels 0, 9 and 42 must all go out with Content-Encoding
  // gzip, and the server's decompression must restore the original body.
  const Case cases[] = {
      {"plain", text, -1, false},      {"gzip, best", text, 9, true},
      {"gzip, stored", text, 0, true}, {"gzip, beyond the best", text, 42, true},
      {"empty", "", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(mu_);
      seen_.clear();
    }
    Request request;
    request.method = "POST";
    request.url = url("/post");
    request.body = c.body;
    request.gzip_level = c.gzip_level;
    request.headers = {{"X-Account-Key", kKey}, {"Content-Type", "application/json"}};
    const Response r = send(request);
    EXPECT_EQ(r.failure, Failure::none) << r.error;
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, "taken");
    const auto got = seen();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].body, c.body);
    // "(none)" marks a missing header, so an absent header and an empty one give different
    // results.
    const auto header = [&](const char* name) {
      const auto it = got[0].headers.find(name);
      return it == got[0].headers.end() ? std::string("(none)") : it->second;
    };
    EXPECT_EQ(header("X-Account-Key"), kKey);
    EXPECT_EQ(header("Content-Type"), "application/json");
    EXPECT_EQ(header("Content-Encoding"), c.gzipped ? "gzip" : "(none)");
    // The request must not carry an Expect header.
    EXPECT_EQ(got[0].headers.count("Expect"), 0u);
  }
}

TEST_F(HttpClientTest, RefusedBeforeSending) {
  struct Case {
    const char* what;
    const char* method;
    std::string name, value;
  };
  // Each case has one bad part: a method other than GET or POST, CR LF or a bare LF in a value, a
  // colon in a header name, or an empty name.
  const Case cases[] = {
      {"a method other than GET or POST", "PUT", "X-Account-Key", kKey},
      {"a line break in a header value", "GET", "X-Account-Key", std::string(kKey) + "\r\nX: y"},
      {"a bare line feed in a header value", "POST", "X-Account-Key", std::string(kKey) + "\nX: y"},
      {"a colon in a header name", "GET", "X-Account:Key", kKey},
      {"an empty header name", "GET", "", kKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Request request;
    request.method = c.method;
    request.url = url("/post");
    request.headers = {{c.name, c.value}};
    const Response r = send(request);
    EXPECT_EQ(r.failure, Failure::other);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.error.empty());
    EXPECT_EQ(r.error.find(kKey), std::string::npos) << r.error;
  }
  // Only a POST reaching /post is recorded, so this shows the POST case never reached the server.
  EXPECT_TRUE(seen().empty());
}

}  // namespace
