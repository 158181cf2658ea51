#include "platform/http_client.h"

#include "platform/files.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>

namespace tulvex::platform::http_client {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string* body;
  bool too_large = false;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (sink->body->size() + n > MAX_ANSWER_BYTES) {
    sink->too_large = true;
    return 0;  // makes libcurl stop with a write error
  }
  sink->body->append(data, n);
  return n;
}

Failure classify(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_SEND_ERROR:
      return Failure::unreachable;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return Failure::tls_verify;
    default:
      return Failure::other;
  }
}

bool header_name_ok(const std::string& s) {
  return !s.empty() && std::none_of(s.begin(), s.end(), [](char c) {
    return c == ':' || c == '\r' || c == '\n' || static_cast<unsigned char>(c) <= ' ';
  });
}

bool header_value_ok(const std::string& s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n'; });
}

}  // namespace

std::string ca_bundle_path() {
  static const char* const kPlaces[] = {
      "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch
      "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
      "/etc/ssl/ca-bundle.pem",                             // openSUSE
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL 7+
      "/etc/ssl/cert.pem",                                  // Alpine, macOS
  };
  std::error_code ec;
  for (const char* place : kPlaces)
    if (std::filesystem::is_regular_file(place, ec) && std::filesystem::file_size(place, ec) > 0)
      return place;
  return {};
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& query) {
  static const char* const kHex = "0123456789ABCDEF";
  auto encode = [](std::string& out, const std::string& text) {
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  };
  std::string out;
  for (const auto& [key, value] : query) {
    if (!out.empty()) out += '&';
    encode(out, key);
    out += '=';
    encode(out, value);
  }
  return out;
}

Response send(const Request& request) {
  global_init();
  Response response;
  auto fail = [&](Failure failure, std::string error) {
    response.status = 0;
    response.body.clear();
    response.failure = failure;
    response.error = std::move(error);
    return response;
  };

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail(Failure::other, "cannot start an HTTP request");

  std::string payload;
  const bool post = request.method == "POST";
  if (!post && request.method != "GET")
    return fail(Failure::other, "unsupported HTTP method " + request.method);

  struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
  } headers;
  auto add_header = [&](const std::string& line) {
    if (curl_slist* next = curl_slist_append(headers.list, line.c_str())) headers.list = next;
  };
  for (const auto& [name, value] : request.headers) {
    // A value with a line break would start a header of its own.
    if (!header_name_ok(name) || !header_value_ok(value))
      return fail(Failure::other, "bad request header " + (header_name_ok(name) ? name : "name"));
    add_header(name + ": " + value);
  }
  if (post) {
    if (request.gzip_level >= 0) {
      try {
        payload = gzip(request.body, std::min(request.gzip_level, 9));
      } catch (const std::exception& e) {
        return fail(Failure::other, e.what());
      }
      add_header("Content-Encoding: gzip");
    } else {
      payload = request.body;
    }
    add_header("Expect:");  // no "100-continue" round trip before the body
  }

  CURL* h = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink{&response.body};
  const double timeout = std::isfinite(request.timeout_s) && request.timeout_s > 0
                             ? std::min(request.timeout_s, 3600.0)
                             : 8.0;
  const long timeout_ms = std::max(1L, static_cast<long>(timeout * 1000));

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  static const std::string bundle = ca_bundle_path();
  if (!bundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, bundle.c_str());
  if (headers.list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  if (post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode rc = curl_easy_perform(h);
  if (sink.too_large) return fail(Failure::other, "answer too large");
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
      text.pop_back();
    return fail(classify(rc), text);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = status;
  response.failure = Failure::none;
  response.error.clear();
  return response;
}

}  // namespace tulvex::platform::http_client
