/*
 * Runs HTTP requests through libcurl, whole in CurlClient or piece by piece in CurlStream, and
 * checks URLs, addresses and MIME types. Both classes call configure(), which points the handle at
 * a Setup; libcurl's callbacks fill the Exchange inside it, from which the response is taken or
 * make_error() builds the failure. Request and Setup must therefore stay in place until the
 * transfer is over. The address rules act at two points, when a socket opens and again before the
 * request is sent. global_init() has to precede the creation of handles, which make_client() and
 * open_stream() see to.
 */
#include "app/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>

#include "app/platform_dirs.h"
#include "common/text.h"
#include "common/try.h"

namespace halm::http {

namespace {

// What the callbacks of one exchange share with perform().
struct Exchange {
  // Borrowed, not owned; configure() sets it before a callback can run.
  const Request* req = nullptr;
  Response resp;
  // Set when on_body() breaks off the transfer. libcurl then reports a plain write error, and this
  // flag gives make_error() the real reason.
  bool body_too_large = false;
  // Marks a write error that on_body() caused on purpose and that CurlClient::perform() counts as
  // success.
  bool stopped_after_headers = false;
  // Filled by the address checks so that the error text can name the address that was turned away.
  std::optional<std::string> refused_address;
  bool truncated = false;
  // A stream hands every byte over; nothing is capped or discarded.
  bool streaming = false;
  // The status of the latest status line and whether its head is complete.
  long last_status = 0;
  bool head_complete = false;
};

long status_of_line(std::string_view line) {
  // "HTTP/1.1 200 OK", "HTTP/2 200"
  auto sp = line.find(' ');
  // In "HTTP/1.1 200 OK" the space is at 8 and the three characters behind it give 200. A line
  // without a space or without digits there gives 0.
  if (sp == std::string_view::npos) return 0;
  long v = 0;
  auto rest = line.substr(sp + 1);
  std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 3), v);
  return v;
}

std::string trim_blanks(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n')) --b;
  return std::string(s.substr(a, b - a));
}

// libcurl passes one header line per call and takes a return value other than its length as an
// error, so lines that are not stored are reported as consumed too.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (100) or redirect response ended; keep only the last.
    ex->resp.headers.clear();
    ex->last_status = status_of_line(line);
    ex->head_complete = false;
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    // The blank line: a final head is complete unless a redirect is followed from it.
    const bool followed = ex->req->max_redirects > 0 && ex->last_status >= 300 && ex->last_status < 400;
    // An interim 100 fails the first test and waits for the next status line. With redirects on, a
    // 3xx stays incomplete even if it is not followed; CurlStream::next() then hands out its head
    // when the transfer ends.
    if (ex->last_status >= 200 && !followed) ex->head_complete = true;
    return len;
  }
  if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
    // An obsolete folded continuation belongs to the header before it.
    if (!ex->resp.headers.empty()) {
      auto more = trim_blanks(line);
      if (!more.empty()) ex->resp.headers.back().second += " " + more;
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;  // the blank line closing the block
  // Names are stored in lower case, which reserve_announced() relies on. A repeated header stays a
  // separate entry in order of arrival.
  ex->resp.headers.emplace_back(text::ascii_lower(line.substr(0, colon)), trim_blanks(line.substr(colon + 1)));
  return len;
}

// A body of announced length gets its room once instead of growing piece by
// piece (within the caller's cap, and never more than 64 MiB on a header's word).
void reserve_announced(Exchange* ex) {
  // Searches from the back, so the last Content-Length counts. An announced 500 MiB under a cap of
  // 10 MiB reserves 10 MiB; a value that is not a number reserves nothing, and the body grows as
  // it comes.
  for (auto it = ex->resp.headers.rbegin(); it != ex->resp.headers.rend(); ++it) {
    if (it->first != "content-length") continue;
    std::uint64_t v = 0;
    const auto& t = it->second;
    if (std::from_chars(t.data(), t.data() + t.size(), v).ec != std::errc()) return;
    ex->resp.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>({v, ex->req->max_body_bytes, 64ull << 20})));
    return;
  }
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  if (ex->resp.body.empty() && !ex->streaming && !ex->req->discard_body) reserve_announced(ex);
  // Tested before the other cases, because a stream's bytes are taken out by next() and neither
  // the cap nor discard_body applies to them.
  if (ex->streaming) {
    ex->resp.body.append(data, len);
    return len;
  }
  if (ex->req->discard_body) {
    ex->stopped_after_headers = true;
    return 0;  // ends the transfer: the status and headers are all the caller wants
  }
  // The body held so far does not exceed the cap, so the subtraction below cannot wrap. With a cap
  // of 10, 8 bytes held and 5 arriving, truncate_body keeps 2 of the 5 and ends the transfer. A
  // body of exactly 10 passes without being marked truncated.
  if (ex->resp.body.size() + len > ex->req->max_body_bytes) {
    if (ex->req->truncate_body) {
      ex->resp.body.append(data, ex->req->max_body_bytes - ex->resp.body.size());
      ex->truncated = true;
      ex->stopped_after_headers = true;
      return 0;
    }
    ex->body_too_large = true;
    return 0;
  }
  ex->resp.body.append(data, len);
  return len;
}

// Under the loopback rule the connection actually made must be to this
// machine too, on every hop; checked before a byte of the request goes out.
int check_connected_address(void* user, char* primary_ip, char*, int, int) {
  auto* ex = static_cast<Exchange*>(user);
  // A null address is refused as well. open_loopback_only() sees newly opened sockets, while this
  // check also covers a connection that is reused.
  if (primary_ip && is_loopback_ip(primary_ip)) return CURL_PREREQFUNC_OK;
  ex->refused_address = primary_ip ? primary_ip : "an unknown address";
  return CURL_PREREQFUNC_ABORT;
}

bool is_loopback_address(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    // In host byte order the first byte is on top, and the whole block that starts with 127 counts
    // as loopback.
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    // A mapped IPv4 address sits in bytes 12 to 15, so byte 12 is its first.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

std::string address_text(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  else if (sa->sa_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  else
    return "an address of family " + std::to_string(sa->sa_family);
  return buf;
}

// Under the loopback rule every connection must go to a loopback address, so an
// unchecked certificate can only ever be this machine's.
curl_socket_t open_loopback_only(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* ex = static_cast<Exchange*>(user);
  if (!is_loopback_address(&addr->addr)) {
    ex->refused_address = address_text(&addr->addr);
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the descriptor out of programs this process starts.
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

bool is_public_v4(std::uint32_t a) {
  // Compares the leading bits of two addresses in host byte order. 0xAC140101 and the 12-bit block
  // 0xAC100000 both shift down to 0xAC1, so the address lies in the block; 0xAC200001 gives 0xAC2
  // and does not. bits must not be 0, as shifting a 32-bit value by 32 is undefined.
  const auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return !(in(0x00000000, 8) || in(0x0A000000, 8) || in(0x64400000, 10) || in(0x7F000000, 8) ||
           in(0xA9FE0000, 16) || in(0xAC100000, 12) || in(0xC0000000, 24) || in(0xC0A80000, 16) ||
           in(0xC6120000, 15) || in(0xE0000000, 4) || in(0xF0000000, 4));
}

bool is_public_v6(const in6_addr& a) {
  // A mapped IPv4 address is judged by the IPv4 rules, so a private one does not pass for public
  // because of its IPv6 form. The older compatible form is refused outright.
  if (IN6_IS_ADDR_V4MAPPED(&a) || IN6_IS_ADDR_V4COMPAT(&a)) {
    std::uint32_t v4 = 0;
    std::memcpy(&v4, &a.s6_addr[12], 4);
    return IN6_IS_ADDR_V4MAPPED(&a) && is_public_v4(ntohl(v4));
  }
  if (IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a) ||
      IN6_IS_ADDR_SITELOCAL(&a) || IN6_IS_ADDR_MULTICAST(&a))
    return false;
  if ((a.s6_addr[0] & 0xfe) == 0xfc) return false;  // unique local fc00::/7
  if (a.s6_addr[0] == 0x00 && a.s6_addr[1] == 0x64 && a.s6_addr[2] == 0xff && a.s6_addr[3] == 0x9b)
    return false;  // NAT64 of any IPv4 address, private ones included
  return true;
}

bool is_public_sockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) return is_public_v4(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
  if (sa->sa_family == AF_INET6) return is_public_v6(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  // Families other than IPv4 and IPv6 count as not public and are refused.
  return false;
}

// PublicOnly: the address of every connection is checked as its socket opens.
curl_socket_t open_public_only(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* ex = static_cast<Exchange*>(user);
  const std::string text = address_text(&addr->addr);
  // allowed_address is compared as text, so it has to be spelled the way inet_ntop() prints the
  // address.
  if (!is_public_sockaddr(&addr->addr) && text != ex->req->allowed_address) {
    ex->refused_address = text;
    return CURL_SOCKET_BAD;
  }
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// PublicOnly, again on every hop before the request goes out (a reused connection included).
int check_public_address(void* user, char* primary_ip, char*, int, int) {
  auto* ex = static_cast<Exchange*>(user);
  // The excepted address has to pass here too; otherwise open_public_only() would let it connect
  // and this check would then abort the request.
  if (primary_ip && (is_public_ip(primary_ip) || ex->req->allowed_address == primary_ip)) return CURL_PREREQFUNC_OK;
  ex->refused_address = primary_ip ? primary_ip : "an unknown address";
  return CURL_PREREQFUNC_ABORT;
}

// Codes not listed here, such as a failed receive, come out as Transfer.
Error::Kind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return Error::Kind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return Error::Kind::Connect;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return Error::Kind::Url;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_USE_SSL_FAILED:
      return Error::Kind::Tls;
    case CURLE_FILESIZE_EXCEEDED:
      return Error::Kind::BodyTooLarge;
    default:
      return Error::Kind::Transfer;
  }
}

class Headers {
 public:
  ~Headers() { curl_slist_free_all(list_); }
  bool add(const std::string& line) {
    // On failure curl_slist_append() leaves the old list as it was. list_ keeps pointing to it, so
    // the destructor still frees it.
    auto* next = curl_slist_append(list_, line.c_str());
    if (!next) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

class Mime {
 public:
  ~Mime() { curl_mime_free(mime_); }
  // Stays null unless the request has form parts. libcurl reads the form while sending, so it has
  // to live as long as the transfer.
  curl_mime* mime_ = nullptr;
};

// What one exchange's options point at; lives as long as the transfer.
struct Setup {
  Exchange ex;
  char errbuf[CURL_ERROR_SIZE] = {};
  Headers headers;
  Mime mime;
};

bool valid_header_value(std::string_view v) {
  // CR or LF would let a value start a header line of its own, and NUL would cut the C string
  // given to libcurl. The length 3 makes the NUL part of the search set.
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool loopback_name(std::string_view host) {
  // ".localhost" has 10 characters, so at least one more must stand before it.
  return is_loopback_host(host) || (host.size() > 10 && host.ends_with(".localhost"));
}

// Sets every option of `req` on `h`; the error says what could not be set.
std::expected<void, Error> configure(CURL* h, const Request& req, Setup& st) {
  // Headers are checked before the first option is set, so a bad one fails the request without
  // touching the handle.
  for (const auto& [name, value] : req.headers) {
    if (!is_token(name))
      return std::unexpected(Error{Error::Kind::Setup, "invalid HTTP header name " + text::debug_quote(name)});
    if (!valid_header_value(value))
      return std::unexpected(
          Error{Error::Kind::Setup, "invalid HTTP header value for " + name + ": it holds CR, LF or NUL"});
  }
  st.ex.req = &req;
  bool ok = true;
  // After the first refusal the later set() calls do nothing, and the single test at the end
  // reports it. libcurl keeps pointers to the body, the error buffer and the callback data, so req
  // and st must outlive the transfer.
  auto set = [&](CURLoption o, auto v) {
    if (ok && curl_easy_setopt(h, o, v) != CURLE_OK) ok = false;
  };
  set(CURLOPT_ERRORBUFFER, st.errbuf);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_URL, req.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, req.protocols.c_str());
  set(CURLOPT_REDIR_PROTOCOLS_STR, req.redirect_protocols.c_str());
  set(CURLOPT_FOLLOWLOCATION, req.max_redirects > 0 ? 1L : 0L);
  if (req.max_redirects > 0) set(CURLOPT_MAXREDIRS, req.max_redirects);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.connect_timeout) set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout->count()));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (req.ca_file) set(CURLOPT_CAINFO, req.ca_file->c_str());

  if (req.tls == TlsMode::LoopbackUnverified) {
    auto parts = parse_url(req.url);
    // Verification goes off just for a loopback host name; with another host this mode changes
    // nothing and the certificate is checked as usual. Proxies are ruled out because the address
    // checks would otherwise see the proxy's address and not the server's.
    if (parts && loopback_name(parts->host)) {
      set(CURLOPT_SSL_VERIFYPEER, 0L);
      set(CURLOPT_SSL_VERIFYHOST, 0L);
      set(CURLOPT_NOPROXY, "*");
      set(CURLOPT_OPENSOCKETFUNCTION, &open_loopback_only);
      set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&st.ex));
      set(CURLOPT_PREREQFUNCTION, &check_connected_address);
      set(CURLOPT_PREREQDATA, static_cast<void*>(&st.ex));
    }
  }

  // The checks look at the address a connection really uses, so a public-looking name that
  // resolves to a private address is refused too.
  if (req.addresses == AddressRule::PublicOnly) {
    set(CURLOPT_NOPROXY, "*");
    set(CURLOPT_OPENSOCKETFUNCTION, &open_public_only);
    set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&st.ex));
    set(CURLOPT_PREREQFUNCTION, &check_public_address);
    set(CURLOPT_PREREQDATA, static_cast<void*>(&st.ex));
  }

  // A form takes precedence over body, which is not sent when both are given.
  if (!req.form.empty()) {
    st.mime.mime_ = curl_mime_init(h);
    if (!st.mime.mime_) ok = false;
    for (const auto& part : req.form) {
      if (!ok) break;
      curl_mimepart* mp = curl_mime_addpart(st.mime.mime_);
      if (!mp || curl_mime_name(mp, part.name.c_str()) != CURLE_OK ||
          curl_mime_data(mp, part.data.data(), part.data.size()) != CURLE_OK) {
        ok = false;
        break;
      }
      if (part.filename && curl_mime_filename(mp, part.filename->c_str()) != CURLE_OK) ok = false;
      if (part.content_type && curl_mime_type(mp, part.content_type->c_str()) != CURLE_OK) ok = false;
    }
    set(CURLOPT_MIMEPOST, st.mime.mime_);
    // Changes the verb alone; the form still decides what is sent.
    if (req.method != "POST") set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET" && !req.body) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    // Takes the remaining cases, GET with a body included. POSTFIELDS makes the request a POST, so
    // other methods put their own name back through CUSTOMREQUEST. A POST without a body needs
    // that as well, since the handle would otherwise send GET. The explicit size lets the body
    // hold NUL bytes.
    if (req.body) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
      set(CURLOPT_POSTFIELDS, req.body->data());
    }
    if (req.method != "POST" || !req.body) set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  // An Expect or Content-Type header from the caller takes the place of the lines added below.
  bool has_expect = false, has_type = false;
  for (const auto& [name, value] : req.headers) {
    if (text::iequals_ascii(name, "expect")) has_expect = true;
    if (text::iequals_ascii(name, "content-type")) has_type = true;
    // libcurl sends "Name;" as a header with an empty value ("Name:" would drop it).
    if (!st.headers.add(value.empty() ? name + ";" : name + ": " + value)) ok = false;
  }
  // No one-second pause for "100 Continue" before larger bodies.
  if (!has_expect && !st.headers.add("Expect:")) ok = false;
  // A body goes out with the caller's content type or none: never libcurl's form default.
  if (req.body && req.form.empty() && !has_type && !st.headers.add("Content-Type:")) ok = false;
  set(CURLOPT_HTTPHEADER, st.headers.get());

  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&st.ex));
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&st.ex));
  // Lets libcurl refuse an announced length above the cap before the body arrives; on_body() still
  // counts, because a length need not be announced. Left off when truncating, where the start of a
  // longer body is wanted.
  if (!req.discard_body && !st.ex.streaming && !req.truncate_body)
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_body_bytes));
  if (!ok) return std::unexpected(Error{Error::Kind::Setup, "the HTTP client refused an option"});
  return {};
}

// The failure of a finished transfer, with the head when it had arrived.
Error make_error(CURL* h, CURLcode rc, Setup& st) {
  Error e;
  // Comes first, because libcurl reports a refused address as a failed connect or an aborted
  // callback, without the rule behind it.
  if (st.ex.refused_address) {
    e = Error{Error::Kind::Connect,
              "refused to connect to " + *st.ex.refused_address +
                  (st.ex.req->addresses == AddressRule::PublicOnly ? ": not a public address" : ": not a loopback address")};
  } else if (st.ex.body_too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    e = Error{Error::Kind::BodyTooLarge,
              "response body exceeds " + std::to_string(st.ex.req->max_body_bytes) + " bytes"};
  } else {
    e.kind = kind_of(rc);
    e.text = st.errbuf[0] ? std::string(st.errbuf) : std::string(curl_easy_strerror(rc));
    std::string general = curl_easy_strerror(rc);
    // cause is filled only if the error buffer said something other than the general text.
    if (general != e.text) e.cause = std::move(general);
    if (e.kind == Error::Kind::Timeout) {
      curl_off_t connect_us = 0;
      curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_us);
      // A connect time of 0 means that time ran out before a connection was made.
      e.connect_timeout = connect_us == 0;
    }
  }
  // Gives the caller the status and headers of a response that failed later, for instance in its
  // body.
  if (st.ex.head_complete) {
    Response head;
    head.status = st.ex.last_status;
    head.headers = st.ex.resp.headers;
    e.head = std::move(head);
  }
  return e;
}

class CurlClient final : public Client {
 public:
  explicit CurlClient(CURL* h) : h_(h) {}
  ~CurlClient() override { curl_easy_cleanup(h_); }
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  Result<Response> perform(const Request& req) override {
    curl_easy_reset(h_);  // options go back to defaults; live connections stay
    Setup st;
    if (auto c = configure(h_, req, st); !c) return std::unexpected(std::move(c.error()));
    const CURLcode rc = curl_easy_perform(h_);
    // on_body() ends discarded and truncated bodies through a write error, which is no failure
    // when stopped_after_headers is set. A body over the cap leaves that flag unset and goes to
    // make_error().
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && st.ex.stopped_after_headers))
      return std::unexpected(make_error(h_, rc, st));
    long status = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
    st.ex.resp.status = status;
    st.ex.resp.truncated = st.ex.truncated;
    char* effective = nullptr;
    curl_easy_getinfo(h_, CURLINFO_EFFECTIVE_URL, &effective);
    // The text belongs to the handle, so it is copied. After redirects it names the last hop.
    st.ex.resp.final_url = effective ? effective : req.url;
    return std::move(st.ex.resp);
  }

 private:
  CURL* h_;
};

class CurlStream final : public Stream {
 public:
  // Keeps its own copy of the request, because libcurl reads the body from it after open_stream()
  // has returned. Takes over both handles.
  CurlStream(CURL* h, CURLM* m, Request req) : h_(h), m_(m), req_(std::move(req)) { st_.ex.streaming = true; }
  ~CurlStream() override {
    // The easy handle has to leave the multi handle before either is freed. Both are gone before
    // st_ and req_, which they point into, are destroyed as members.
    if (added_) curl_multi_remove_handle(m_, h_);
    curl_easy_cleanup(h_);
    curl_multi_cleanup(m_);
  }
  CurlStream(const CurlStream&) = delete;
  CurlStream& operator=(const CurlStream&) = delete;

  std::expected<void, Error> start() {
    // Runs after construction, when the object has its final address, because configure() hands
    // libcurl pointers into st_ and req_.
    HALM_TRY_VOID(configure(h_, req_, st_));
    if (curl_multi_add_handle(m_, h_) != CURLM_OK)
      return std::unexpected(Error{Error::Kind::Setup, "the HTTP client could not start the request"});
    added_ = true;
    return {};
  }

  // Gives one event per call: Head, then Data as it comes, then End or an error, with Woken
  // possible in between. What the callbacks have stored is handed out before more network work is
  // done, so after the head, bytes already received come before End or a transfer error.
  Result<Event> next(std::string& out) override {
    for (;;) {
      if (woken_.exchange(false)) return Event::Woken;
      if (!head_given_ && st_.ex.head_complete) {
        head_given_ = true;
        head_.status = st_.ex.last_status;
        head_.headers = st_.ex.resp.headers;
        return Event::Head;
      }
      if (head_given_ && !st_.ex.resp.body.empty()) {
        out.clear();
        // Hands the bytes over without copying and leaves body empty for on_body() to fill again.
        out.swap(st_.ex.resp.body);
        return Event::Data;
      }
      if (done_) {
        if (result_ != CURLE_OK) return std::unexpected(make_error(h_, result_, st_));
        if (!head_given_) {
          // A response without a blank line seen (HTTP/0.9 style); take what curl has.
          head_given_ = true;
          curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &head_.status);
          head_.headers = st_.ex.resp.headers;
          return Event::Head;
        }
        return Event::End;
      }
      int running = 0;
      // Together with head_before this shows whether curl_multi_perform() brought anything new.
      const std::size_t before = st_.ex.resp.body.size();
      const bool head_before = st_.ex.head_complete;
      // There is no transfer result in this case, so a code is stored for the done_ branch above;
      // kind_of() maps it to Transfer.
      if (curl_multi_perform(m_, &running) != CURLM_OK) {
        done_ = true;
        result_ = CURLE_FAILED_INIT;
        continue;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(m_, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h_) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      const auto now = std::chrono::steady_clock::now();
      // The network is served before the idle limit is tested, so bytes that arrived while the
      // caller was busy count as progress. Progress restarts the idle clock and returns to the
      // top, where it becomes an event.
      if (done_ || st_.ex.resp.body.size() != before || st_.ex.head_complete != head_before) {
        last_progress_ = now;
        continue;
      }
      // Waits at most a second, or less when the idle limit is nearer: with 200 ms left the wait
      // is 200 ms. Socket activity or wake() ends the poll sooner.
      int wait_ms = 1000;
      if (req_.idle_timeout) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(last_progress_ + *req_.idle_timeout - now);
        if (left.count() <= 0) {
          Error e{Error::Kind::Timeout,
                  "no data for " + std::to_string(req_.idle_timeout->count() / 1000) + " s (idle time-out)"};
          if (head_given_) e.head = head_;
          return std::unexpected(std::move(e));
        }
        wait_ms = static_cast<int>(std::min<long long>(wait_ms, left.count()));
      }
      curl_multi_poll(m_, nullptr, 0, wait_ms, nullptr);
    }
  }

  // Holds nothing from the server until next() has returned Head.
  const Response& head() const override { return head_; }

  void wake() override {
    // The flag is set before the wake-up, so next() finds it when its poll returns. A wake() that
    // comes between two calls of next() is kept for the later one, and several before it give one
    // Woken. The stream must outlive this call, which uses m_.
    woken_.store(true);
    curl_multi_wakeup(m_);
  }

 private:
  CURL* h_;
  CURLM* m_;
  Request req_;
  Setup st_;
  Response head_;
  bool added_ = false;
  bool head_given_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::atomic<bool> woken_{false};
  std::chrono::steady_clock::time_point last_progress_ = std::chrono::steady_clock::now();
};

}  // namespace

void global_init() {
  // Threads that create their first handles at the same time wait here until the one setup has
  // finished.
  static std::once_flag once;
  std::call_once(once, [] {
    // A peer that closes its end must fail a write, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

std::optional<std::string> Response::header(std::string_view name) const {
  // Returns the first match; the further values of a repeated header have to be read from headers.
  for (const auto& [k, v] : headers)
    if (text::iequals_ascii(k, name)) return v;
  return std::nullopt;
}

Result<std::unique_ptr<Client>> make_client() {
  global_init();
  CURL* h = curl_easy_init();
  if (!h) return std::unexpected(Error{Error::Kind::Setup, "could not create an HTTP client handle"});
  return std::unique_ptr<Client>(new CurlClient(h));
}

// Uses a client of its own, so the connection ends with the call. Reuse across requests needs one
// client from make_client() that is kept.
Result<Response> perform(const Request& req) {
  auto client = make_client();
  if (!client) return std::unexpected(std::move(client.error()));
  return (*client)->perform(req);
}

Result<std::unique_ptr<Stream>> open_stream(const Request& req) {
  global_init();
  CURL* h = curl_easy_init();
  if (!h) return std::unexpected(Error{Error::Kind::Setup, "could not create an HTTP client handle"});
  CURLM* m = curl_multi_init();
  if (!m) {
    curl_easy_cleanup(h);
    return std::unexpected(Error{Error::Kind::Setup, "could not create an HTTP client handle"});
  }
  // From here on s owns both handles, so a failed start() frees them through the destructor.
  auto s = std::make_unique<CurlStream>(h, m, req);
  HALM_TRY_VOID(s->start());
  return std::unique_ptr<Stream>(std::move(s));
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  // Unsigned, because isalnum() is undefined for the negative values that bytes above 0x7F give
  // where char is signed.
  for (unsigned char c : text) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

std::expected<void, std::string> check_mime_type(std::string_view text) {
  auto blanks = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  const std::string shown = text::debug_quote(text);
  if (text.empty()) return std::unexpected(std::string("a MIME type cannot be empty"));
  // Without a ';' pos is the text's length, so the whole text is the essence and the parameter
  // loop does not run.
  std::size_t pos = std::min(text.find(';'), text.size());
  auto essence = blanks(text.substr(0, pos));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return std::unexpected("no \"/\" in the MIME type " + shown);
  if (!is_token(essence.substr(0, slash)) || !is_token(essence.substr(slash + 1)))
    return std::unexpected("invalid MIME type " + shown);
  // Each round takes one name=value and stops at the next ';' or the end. In "text/plain;
  // charset=utf-8" the ';' is at 10, the '=' at 19, and the value runs from 20 up to 25. A
  // trailing ';' is refused, as no '=' follows it.
  while (pos < text.size()) {  // at a ';'
    ++pos;
    auto eq = text.find('=', pos);
    if (eq == std::string_view::npos || !is_token(blanks(text.substr(pos, eq - pos))))
      return std::unexpected("invalid MIME parameter in " + shown);
    pos = eq + 1;
    if (pos < text.size() && text[pos] == '"') {
      // A backslash skips the character after it, so an escaped quote does not close the string.
      // If the backslash comes last, pos ends up past the size, hence the >= below.
      for (++pos; pos < text.size() && text[pos] != '"'; ++pos)
        if (text[pos] == '\\') ++pos;
      if (pos >= text.size()) return std::unexpected("unterminated quoted MIME parameter in " + shown);
      ++pos;
      auto end = std::min(text.find(';', pos), text.size());
      if (!blanks(text.substr(pos, end - pos)).empty()) return std::unexpected("invalid MIME parameter in " + shown);
      pos = end;
    } else {
      auto end = std::min(text.find(';', pos), text.size());
      if (!is_token(blanks(text.substr(pos, end - pos))))
        return std::unexpected("invalid MIME parameter value in " + shown);
      pos = end;
    }
  }
  return {};
}

std::optional<UrlParts> parse_url(std::string_view url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  struct Free {
    CURLU* u;
    ~Free() { curl_url_cleanup(u); }
  } guard{u};
  const std::string text(url);
  // libcurl reads a C string and would stop at the NUL, so a shorter URL than the one passed in
  // would be judged.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart p, unsigned flags = 0) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl_url_get(u, p, &v, flags) != CURLUE_OK || !v) return std::nullopt;
    std::string s(v);
    curl_free(v);
    return s;
  };
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  UrlParts out;
  out.scheme = text::ascii_lower(*scheme);
  std::string_view h = *host;
  // An IPv6 host loses its brackets, the form the address functions take; loggable_url() puts them
  // back.
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  out.host = text::ascii_lower(h);
  // The flag makes libcurl fill in the scheme's usual port, 443 for https. If there is none,
  // out.port keeps its initial value.
  if (auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
    auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), out.port);
    if (ec != std::errc() || end != port->data() + port->size()) return std::nullopt;
  }
  out.path = part(CURLUPART_PATH).value_or("/");
  if (out.path.empty()) out.path = "/";
  return out;
}

std::expected<UrlParts, std::string> parse_web_url(std::string_view url) {
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  // The scheme decides first, so "file:", "javascript:" and "data:" get the
  // same answer whatever else the text holds.
  const auto colon = url.find(':');
  // A scheme starts with a letter and goes on with letters, digits, '+', '-' or '.'.
  // "localhost:8080" therefore reads as a scheme called localhost and is refused as not http,
  // while "host/path" has no colon and counts as relative.
  bool has_scheme = colon != std::string_view::npos && colon > 0;
  for (std::size_t i = 0; has_scheme && i < colon; ++i) {
    const char c = url[i];
    has_scheme = std::isalpha(static_cast<unsigned char>(c)) ||
                 (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
  }
  if (!has_scheme) return std::unexpected(std::string("relative URL without a base"));
  const std::string scheme = text::ascii_lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::unexpected(std::string("only http and https are allowed"));
  const std::string text(url);
  if (text.find('\0') != std::string::npos) return std::unexpected(std::string("the URL holds a NUL character"));
  CURLU* u = curl_url();
  if (!u) return std::unexpected(std::string("out of memory"));
  // This first parse is there for libcurl's error text, which parse_url() does not pass on. Once
  // the syntax is accepted, a failure of parse_url() is reported as an empty host.
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), 0);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  auto parts = parse_url(text);
  if (!parts) return std::unexpected(std::string("empty host"));
  return std::move(*parts);
}

std::string loggable_url(std::string_view url) {
  auto p = parse_url(url);
  // The text is rebuilt from the parsed parts, so user name, password, query and fragment are left
  // out. The port is written even when it is the scheme's default.
  if (!p) return "<invalid url>";
  const bool v6 = p->host.find(':') != std::string::npos;
  return p->scheme + "://" + (v6 ? "[" + p->host + "]" : p->host) + ":" + std::to_string(p->port) + p->path;
}

bool is_loopback_ip(std::string_view ip) {
  // inet_pton() needs a terminating NUL, which a view need not have. It reads numeric addresses,
  // so a host name gives false.
  std::string text(ip);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1)
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  return false;
}

// Applies the same rules as the check made when a socket opens; text that is not an address counts
// as not public.
bool is_public_ip(std::string_view ip) {
  const std::string s(ip);
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) return is_public_v4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) return is_public_v6(v6);
  return false;
}

bool is_loopback_host(std::string_view host) {
  // Fills in the host alone and leaves the decision to platform_dirs.
  platform_dirs::UrlParts parts;
  parts.host = std::string(host);
  return platform_dirs::is_loopback_host(parts);
}

}  // namespace halm::http
