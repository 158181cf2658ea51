/*
 * Sends one HTTP(S) request and reads its whole answer, with WinHTTP on Windows and libcurl
 * elsewhere. `prepare` checks the method and headers, compresses a POST body when asked and works
 * out the time-out in milliseconds into an `Outgoing`; each platform's `send` then puts that on
 * the wire. Library errors are sorted into the `Failure` kinds by `winhttp_failure` or `classify`.
 * Process-wide state is the WinHTTP session, libcurl's one-time global setup and the cached CA
 * bundle path, each set up on first use. `form_encode` stands apart and builds query or form text.
 */
#include "platform/http_client.h"

#include "platform/files.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>

#if defined(_WIN32)
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <memory>
#else
#include <curl/curl.h>

#include <filesystem>
#include <memory>
#include <mutex>
#endif

namespace tulvex::platform::http_client {

namespace {

// A name is refused when it is empty or holds a colon, a line break, a space or any control byte.
// So "X-Key" passes and "X Key" fails; bytes of 0x80 and above pass, because they are compared as
// unsigned.
bool header_name_ok(const std::string& s) {
  return !s.empty() && std::none_of(s.begin(), s.end(), [](char c) {
    return c == ':' || c == '\r' || c == '\n' || static_cast<unsigned char>(c) <= ' ';
  });
}

// Only line breaks are refused here, so an empty value passes.
bool header_value_ok(const std::string& s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n'; });
}

// A request as it goes on the wire, whichever library sends it.
struct Outgoing {
  bool post = false;
  std::string payload;
  std::vector<std::pair<std::string, std::string>> headers;
  // A placeholder only; `prepare` always overwrites it.
  long timeout_ms = 8000;
};

// The request checked and its body compressed when asked; the reason when it cannot be sent.
std::optional<std::string> prepare(const Request& request, Outgoing& out) {
  // The comparison is case-sensitive, so "post" is refused as an unsupported method.
  out.post = request.method == "POST";
  if (!out.post && request.method != "GET") return "unsupported HTTP method " + request.method;
  for (const auto& [name, value] : request.headers) {
    // A value with a line break would start a header of its own.
    if (!header_name_ok(name) || !header_value_ok(value))
      return "bad request header " + (header_name_ok(name) ? name : "name");
    // Headers keep the caller's order, and duplicate names are kept too.
    out.headers.emplace_back(name, value);
  }
  if (out.post) {
    // A negative level sends the body as it is, and a level above 9 is lowered to 9. A GET never
    // sends the body, whatever the level.
    if (request.gzip_level >= 0) {
      try {
        out.payload = gzip(request.body, std::min(request.gzip_level, 9));
      } catch (const std::exception& e) {
        // A failure while compressing becomes the refusal text, and `send` turns it into
        // `Failure::other`.
        return e.what();
      }
      // This is appended after the caller's headers, so a caller's own Content-Encoding would be
      // sent as well.
      out.headers.emplace_back("Content-Encoding", "gzip");
    } else {
      out.payload = request.body;
    }
  }
  // A zero, negative, NaN or infinite time-out falls back to 8 s, and anything above an hour is
  // cut to 3600 s. For example, 2.5 s gives 2500 ms.
  const double timeout = std::isfinite(request.timeout_s) && request.timeout_s > 0
                             ? std::min(request.timeout_s, 3600.0)
                             : 8.0;
  // Sub-millisecond values would truncate to 0, so at least 1 ms is kept: 0.0004 s gives 1.
  out.timeout_ms = std::max(1L, static_cast<long>(timeout * 1000));
  return std::nullopt;
}

// The Response carries no answer, so its status stays 0 and its body stays empty.
Response failed(Failure failure, std::string error) {
  Response response;
  response.failure = failure;
  response.error = std::move(error);
  return response;
}

}  // namespace

// Letters, digits and "_.-~" are kept, a space becomes '+', and every other byte becomes %XX. For
// example, {("a b","x&y")} gives "a+b=x%26y". An empty list gives "", and an empty value still
// gives "k=".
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
        // High nibble first, then low: the byte 0x2F is written "%2F".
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

#if defined(_WIN32)

// Windows: WinHTTP, verifying HTTPS peers against Windows' own certificate store.

namespace {

// Closes a WinHTTP handle when its `Handle` leaves scope. Inside `send` the request handle is
// declared after the connection, so it is closed first.
struct HandleCloser {
  void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// Two passes: the first asks for the length, the second converts. When the length comes back as 0
// the result is empty.
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(std::max(n, 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& s) {
  if (s.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(std::max(n, 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

// Opened once and kept for the process's life: threads may share a WinHTTP session.
HINTERNET session() {
  // A function-local static is initialised once even with concurrent callers. If both opens fail,
  // the null is kept, and every later `send` fails with "cannot start an HTTP request".
  static const HINTERNET handle = [] {
    // No agent: no User-Agent header unless the request brings one (as with libcurl).
    HINTERNET h = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0);
    if (!h)  // before Windows 8.1, and older Wine
      h = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                      WINHTTP_NO_PROXY_BYPASS, 0);
    return h;
  }();
  return handle;
}

// What went wrong in a WinHTTP call, while sending the request or while receiving the answer.
Response winhttp_failure(DWORD code, bool sending, const std::string& host, long timeout_ms) {
  // `sending` tells failures before any answer, which count as unreachable, from failures while
  // reading the answer, which count as other. It only matters for lost connections and unlisted
  // codes.
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:  // what Wine's WinHTTP passes on from a socket
      return failed(Failure::other, "timed out after " + std::to_string(timeout_ms) + " ms");
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return failed(Failure::unreachable, "could not resolve host " + host);
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return failed(Failure::unreachable, "could not connect to " + host);
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return failed(Failure::unreachable, "TLS handshake with " + host + " failed");
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return failed(Failure::tls_verify, "the certificate of " + host +
                                             " could not be verified (WinHTTP error " +
                                             std::to_string(code) + ")");
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return failed(sending ? Failure::unreachable : Failure::other,
                    "connection to " + host + " lost");
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return failed(Failure::other, "invalid answer from " + host);
    default:
      return failed(
          sending ? Failure::unreachable : Failure::other,
          "HTTP exchange with " + host + " failed (WinHTTP error " + std::to_string(code) + ")");
  }
}

}  // namespace

std::string ca_bundle_path() {
  return {};
}

Response send(const Request& request) {
  Outgoing out;
  // A refused request ends here, before the session is ever opened.
  if (auto error = prepare(request, out)) return failed(Failure::other, std::move(*error));
  const HINTERNET s = session();
  if (!s) return failed(Failure::other, "cannot start an HTTP request");

  // The root path written out when the address names none ("http://host:8080?a=1"):
  // WinHTTP's URL parsing (as Wine has it) loses a query that follows the host directly.
  std::string text = request.url;
  if (const size_t scheme = text.find("://"); scheme != std::string::npos) {
    const size_t end = text.find_first_of("/?#", scheme + 3);
    if (end == std::string::npos)
      text += '/';
    else if (text[end] != '/')
      text.insert(end, 1, '/');
  }
  const std::wstring url = widen(text);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // Lengths of -1 make WinHttpCrackUrl point into `url` rather than copy. The component pointers
  // therefore stay valid only while `url` lives.
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
      static_cast<DWORD>(-1);
  if (url.empty() || !WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) ||
      (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) ||
      parts.dwHostNameLength == 0)
    return failed(Failure::unreachable, "unsupported or malformed URL (http and https only)");
  const std::wstring host_w(parts.lpszHostName, parts.dwHostNameLength);
  // The host and port as text, for example "example.org:443". It is used only in error messages.
  const std::string host = narrow(host_w) + ":" + std::to_string(parts.nPort);
  std::wstring object(parts.lpszUrlPath, parts.dwUrlPathLength);
  std::wstring extra(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  // Without a '#', find returns npos and the whole of `extra` is kept.
  extra = extra.substr(0, extra.find(L'#'));  // a fragment is not sent
  if (object.empty()) object = L"/";
  object += extra;

  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, and every later wait draws on what is left of it.
  const auto deadline = Clock::now() + std::chrono::milliseconds(out.timeout_ms);
  const auto remaining_ms = [&] {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Kept between 0 and the whole budget; 0 means the time is spent.
    return static_cast<int>(std::clamp<long long>(left, 0, out.timeout_ms));
  };
  const auto timed_out = [&] {
    return failed(Failure::other, "timed out after " + std::to_string(out.timeout_ms) + " ms");
  };

  const Handle connection(WinHttpConnect(s, host_w.c_str(), parts.nPort, 0));
  if (!connection) return winhttp_failure(GetLastError(), true, host, out.timeout_ms);
  const Handle req(
      WinHttpOpenRequest(connection.get(), out.post ? L"POST" : L"GET", object.c_str(), nullptr,
                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                         parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
  if (!req) return winhttp_failure(GetLastError(), true, host, out.timeout_ms);
  const HINTERNET h = req.get();

  // Redirects are not followed (the headers hold account keys), nor cookies kept.
  DWORD redirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  // Failing to switch redirects off ends the request instead of sending it under the default
  // policy.
  if (!WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof redirects))
    return failed(Failure::other, "cannot turn off redirects");
  DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_KEEP_ALIVE;
  // The result of this call is not checked, so the request goes ahead either way.
  WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);

  // An empty value counts as blank here, because `all_of` is true on an empty range.
  for (const auto& [name, value] : out.headers) {
    // libcurl leaves out a header without a value; so does this.
    if (std::all_of(value.begin(), value.end(), [](char c) { return c == ' ' || c == '\t'; }))
      continue;
    const std::wstring line = widen(name + ": " + value);
    if (!WinHttpAddRequestHeaders(h, line.c_str(), static_cast<DWORD>(line.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD))
      return failed(Failure::other, "bad request header " + name);
  }

  // Each wait is bounded by what is left of the exchange's time. The wait for the answer's
  // headers has a time-out of its own (90 s by default), not the receive one.
  const auto set_timeouts = [&] {
    // All four WinHTTP waits, plus the wait for headers, get the time still left. Example: with an
    // 8000 ms budget and 5200 ms spent sending, the receive waits get 2800 ms. At 0 the lambda
    // returns false and the caller reports a time-out.
    const int ms = remaining_ms();
    DWORD headers_ms = static_cast<DWORD>(ms);
    return ms > 0 && WinHttpSetTimeouts(h, ms, ms, ms, ms) &&
           WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headers_ms,
                            sizeof headers_ms);
  };
  // WinHTTP takes the body length as a DWORD.
  if (out.payload.size() > MAXDWORD) return failed(Failure::other, "request body too large");
  const auto length = static_cast<DWORD>(out.payload.size());
  if (!set_timeouts()) return timed_out();
  // The whole body goes in this one call, with the total length equal to its size. A GET has an
  // empty payload, so it sends no data and a length of 0.
  if (!WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                          out.post && length ? out.payload.data() : WINHTTP_NO_REQUEST_DATA, length,
                          length, 0))
    return winhttp_failure(GetLastError(), true, host, out.timeout_ms);
  if (!set_timeouts()) return timed_out();
  if (!WinHttpReceiveResponse(h, nullptr))
    return winhttp_failure(GetLastError(), false, host, out.timeout_ms);

  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return failed(Failure::other, "invalid answer from " + host);
  DWORD announced = 0;
  size = sizeof announced;
  // A missing Content-Length, or one too large for a DWORD, leaves `has_length` false and skips
  // the check below.
  const bool has_length =
      WinHttpQueryHeaders(h, WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &announced, &size, WINHTTP_NO_HEADER_INDEX);

  Response response;
  for (;;) {
    if (!set_timeouts()) return timed_out();
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(h, &available))
      return winhttp_failure(GetLastError(), false, host, out.timeout_ms);
    // Zero bytes available marks the end of the answer.
    if (available == 0) break;
    // This is checked before growing, so the body never exceeds MAX_ANSWER_BYTES.
    if (response.body.size() + available > MAX_ANSWER_BYTES)
      return failed(Failure::other, "answer too large");
    const size_t at = response.body.size();
    response.body.resize(at + available);
    DWORD got = 0;
    if (!WinHttpReadData(h, response.body.data() + at, available, &got))
      return winhttp_failure(GetLastError(), false, host, out.timeout_ms);
    // Shrinks back to the bytes actually read.
    response.body.resize(at + got);
    if (got == 0) break;
  }
  // Only a shortfall is refused; bytes beyond the announced length are kept.
  if (has_length && response.body.size() < announced)
    return failed(Failure::other, "answer from " + host + " cut short");
  response.status = static_cast<long>(status);
  return response;
}

#else

// Elsewhere: libcurl, verifying HTTPS peers against the system's CA bundle.

namespace {

// `call_once` makes the global setup of libcurl run once per process, whichever thread sends
// first.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// `too_large` separates this code's own abort from other write errors that libcurl reports.
struct Sink {
  std::string* body;
  bool too_large = false;
};

// libcurl passes size*count bytes per call; returning fewer than that aborts the transfer.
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

// Time-outs and answers cut short are not listed here, so they fall to `other`.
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

}  // namespace

// Returns the first place that is a regular, non-empty file. The error_code overloads keep a
// missing or unreadable path from throwing.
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

Response send(const Request& request) {
  global_init();
  // The easy handle is cleaned up on every return path.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return failed(Failure::other, "cannot start an HTTP request");
  Outgoing out;
  if (auto error = prepare(request, out)) return failed(Failure::other, std::move(*error));

  struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
  } headers;
  auto add_header = [&](const std::string& line) {
    // When curl_slist_append fails it returns null and leaves the list intact, so that one header
    // is left out.
    if (curl_slist* next = curl_slist_append(headers.list, line.c_str())) headers.list = next;
  };
  for (const auto& [name, value] : out.headers)
    add_header(name + ": " + value);
  // A header with nothing after the colon removes the one libcurl would otherwise add.
  if (out.post) add_header("Expect:");  // no "100-continue" round trip before the body

  CURL* h = curl.get();
  // Zeroed first, so a leading NUL after a failure means libcurl left no detail.
  char errbuf[CURL_ERROR_SIZE] = {0};
  Response response;
  Sink sink{&response.body};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // A URL with any other scheme fails with CURLE_UNSUPPORTED_PROTOCOL, which `classify` reports as
  // unreachable.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Time-outs must not use signals when several threads send at once.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, out.timeout_ms);
  // Connecting may use the whole budget, but CURLOPT_TIMEOUT_MS still bounds the exchange as a
  // whole.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, out.timeout_ms);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Looked up once, on the first send; a bundle installed later goes unnoticed.
  static const std::string bundle = ca_bundle_path();
  if (!bundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, bundle.c_str());
  if (headers.list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  if (out.post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl reads this buffer without copying it, so `out` must outlive curl_easy_perform, which
    // it does. The explicit size lets gzip bytes that contain NULs through.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, out.payload.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(out.payload.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode rc = curl_easy_perform(h);
  // Checked before `rc`, because this code's own abort also shows up as a write error.
  if (sink.too_large) return failed(Failure::other, "answer too large");
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    // Trailing newlines and spaces are trimmed from libcurl's text.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
      text.pop_back();
    return failed(classify(rc), text);
  }
  long status = 0;
  // Any status, including 4xx and 5xx, counts as an answer with `Failure::none`.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = status;
  return response;
}

#endif

}  // namespace tulvex::platform::http_client
