// The program's one HTTP request layer, on libcurl.
//
//   http::Request req;
//   req.method = "POST";
//   req.url = endpoint;
//   req.headers = {{"Content-Type", "application/json"}};
//   req.body = payload;
//   req.timeout = std::chrono::seconds(15);
//   req.protocols = "https";
//   auto r = http::perform(req);            // or a Client, to reuse connections
//   if (!r) log(r.error().text); else use(r->status, r->header("retry-after"));
//
// Every request gets: libcurl initialised once for the process, no signals
// (safe on any thread), the allowed protocols for the request and for its
// redirects ("http,https" unless the caller narrows them), the time-outs, no
// "Expect: 100-continue" pause, a cap on the response body, and TLS verified
// against the system's trust store. The only exception to verification is
// TlsMode::LoopbackUnverified, which a caller asks for explicitly: certificates
// go unchecked only when the URL names a loopback host AND every address the
// request connects to is a loopback address (anything else is refused before
// the connection is opened, and checked again on every hop before a byte of
// the request is sent).
//
// Header names must be tokens and values may not hold CR, LF or NUL: a request
// that breaks this fails before anything is sent.
//
// Log request targets only through loggable_url: scheme://host:port/path,
// never user info, query or fragment.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halm::http {

// curl_global_init, once per process; any code that drives libcurl itself
// (SMTP, ...) calls this before its first handle.
void global_init();

enum class TlsMode {
  Verify,              // the peer's certificate chain and name are checked (always, by default)
  LoopbackUnverified,  // unchecked only towards a loopback host reached at a loopback address
};

enum class AddressRule {
  Any,
  // No loopback, private, link-local, shared, multicast or unspecified address:
  // a page named by outside content reaches the public web only. Proxies are not used.
  PublicOnly,
};

using Header = std::pair<std::string, std::string>;

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;      // sent as given, in order
  // Sent byte for byte, with no content type but one the caller gives; none: no request body.
  std::optional<std::string> body;
  // A multipart/form-data body (its content type and boundary set by the
  // layer); when not empty it replaces `body`.
  std::vector<FormPart> form;
  // The whole exchange, connection included (0: no limit); and the connection phase alone.
  std::chrono::milliseconds timeout{30'000};
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Streams only: no progress (head or body bytes) for this long fails next()
  // with a Timeout error.
  std::optional<std::chrono::milliseconds> idle_timeout;
  // libcurl protocol lists for the request and for redirects it follows.
  std::string protocols = "http,https";
  std::string redirect_protocols = "http,https";
  // 0: a redirect is answered as it came, not followed.
  long max_redirects = 0;
  // The response body: kept up to max_body_bytes (a longer one fails the
  // request), or not read at all (the request ends once the headers are in).
  std::size_t max_body_bytes = 16 * 1024 * 1024;
  bool discard_body = false;
  // Keep the first max_body_bytes of a longer body and end the transfer there
  // (Response::truncated), instead of failing the request.
  bool truncate_body = false;
  TlsMode tls = TlsMode::Verify;
  // Which addresses the request may connect to, checked as each connection
  // opens and again on every hop before the request goes out.
  AddressRule addresses = AddressRule::Any;
  // With PublicOnly: the one textual address allowed beside public ones.
  std::optional<std::string> allowed_address;
  // A PEM file of trust anchors used instead of the system's (a private CA).
  std::optional<std::string> ca_file;
};

struct Response {
  long status = 0;
  // Of the final response only; names lower-cased, values without the
  // surrounding blanks, in the order received (repeats kept).
  std::vector<Header> headers;
  std::string body;
  // The body stopped at max_body_bytes (Request::truncate_body).
  bool truncated = false;
  // The address of the last hop, after redirects.
  std::string final_url;
  // The first header of that name (any letter case), if any.
  std::optional<std::string> header(std::string_view name) const;
};

struct Error {
  enum class Kind {
    Setup,    // no handle, or an option libcurl refused
    Url,      // the URL is not usable (malformed, protocol not allowed)
    Connect,  // name resolution, connection refused, address refused by the loopback rule
    Timeout,
    Tls,           // handshake or certificate check failed
    BodyTooLarge,  // the response body passed max_body_bytes
    Transfer,      // anything else during the exchange
  };
  Kind kind = Kind::Transfer;
  // libcurl's own description of the failure (its detail text when it gave one).
  std::string text;
  // libcurl's general text for the failure's class, when it differs from `text`.
  std::string cause;
  // A time-out before any connection was made (the connect limit), as opposed
  // to the total limit running out later.
  bool connect_timeout = false;
  // The response head (status and headers, no body) when the failure came
  // after it had arrived: the body could not be read.
  std::optional<Response> head;
};

template <class T>
using Result = std::expected<T, Error>;

// A sender of requests; code that talks to an HTTP peer takes one, so tests
// can hand it a client of their own.
class Client {
 public:
  virtual ~Client() = default;
  virtual Result<Response> perform(const Request& req) = 0;
};

// A client over one libcurl handle: connections are kept between its
// requests. Used by one thread at a time.
Result<std::unique_ptr<Client>> make_client();

// One request on a handle of its own.
Result<Response> perform(const Request& req);

// A request whose response body is handed over piece by piece as it arrives
// (no body cap; max_body_bytes and discard_body do not apply). One thread
// drives it with next(); wake() may be called from any thread and makes the
// wait in progress, or the next one, return Woken at once.
class Stream {
 public:
  enum class Event {
    Head,   // the status and headers are in: head()
    Data,   // `out` holds the next bytes of the body
    End,    // the body is complete
    Woken,  // wake() was called
  };
  virtual ~Stream() = default;
  virtual Result<Event> next(std::string& out) = 0;
  virtual const Response& head() const = 0;
  virtual void wake() = 0;
};
// Builds the stream; nothing is sent before the first next().
Result<std::unique_ptr<Stream>> open_stream(const Request& req);

// "type/subtype" with optional "; name=value" parameters (RFC 2045 tokens or
// quoted values); the error text says what is wrong.
std::expected<void, std::string> check_mime_type(std::string_view text);
// RFC 9110 token characters.
bool is_token(std::string_view text);

// The parts of an absolute URL as libcurl reads it (scheme and host
// lower-cased); none when it does not parse or has no host.
struct UrlParts {
  std::string scheme;
  std::string host;   // IPv6 without brackets
  unsigned port = 0;  // explicit, else the scheme's default
  std::string path;   // "/" when empty
};
std::optional<UrlParts> parse_url(std::string_view url);
// An absolute http or https URL that a page hands over to be opened or
// fetched: its parts, or why not ("only http and https are allowed" for any
// other scheme, else the parser's message). Leading and trailing blanks and
// control characters are ignored, as browsers do.
std::expected<UrlParts, std::string> parse_web_url(std::string_view url);

// scheme://host:port/path of a URL for log lines (the port always written);
// "<invalid url>" when it does not parse.
std::string loggable_url(std::string_view url);

// "localhost", 127.0.0.0/8 or ::1 as written in a URL's host.
bool is_loopback_host(std::string_view host);
// A textual IPv4 or IPv6 address in 127.0.0.0/8 or ::1 (IPv4-mapped included).
bool is_loopback_ip(std::string_view ip);
// A textual IPv4 or IPv6 address that PublicOnly lets a request connect to.
bool is_public_ip(std::string_view ip);

}  // namespace halm::http
