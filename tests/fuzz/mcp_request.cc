// The MCP endpoint's request handling above the HTTP parser: the Host and
// bearer checks, the JSON-RPC body (single requests and batches), the tool
// gate and the forwarding of a tool call to the page.
//
// Input: a flag byte, then "host LF authorization LF body". Flag bit 0 sends
// the fuzzed Host (else the right one), bit 1 the fuzzed Authorization (else
// the right token), bit 2 leaves the Host out, bit 3 the Authorization; bit 4
// makes the page answer every forwarded call (else the emit fails), bit 5
// answers it with the call's own arguments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/wire.h"
#include "mcp/bridge.h"
#include "mcp/endpoint.h"

using namespace halm;
using namespace halm::mcp::bridge;
namespace asio = boost::asio;

namespace {

std::string_view next_line(std::string_view& in) {
  const std::size_t lf = in.find('\n');
  std::string_view line = in.substr(0, lf);
  in.remove_prefix(lf == std::string_view::npos ? in.size() : lf + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string_view host = next_line(in), auth = next_line(in);

  std::shared_ptr<McpBridgeState> s;
  const bool page_answers = flags & 16, echo = flags & 32;
  s = make_state(
      [&](std::string_view, std::string_view payload) -> std::expected<void, std::string> {
        if (!page_answers) return std::unexpected(std::string("no window"));
        // The page answers at once, from inside the emit, with the call's id.
        auto p = wire::parse(payload);
        if (!p || !p->find("callId") || !p->find("callId")->is_int()) std::abort();
        const auto id = static_cast<std::uint64_t>(std::get<std::int64_t>(p->find("callId")->v));
        const wire::Value* args = p->find("args");
        (void)complete_pending(*s, id, echo && args ? *args : wire::Value(wire::Object{{"ok", true}}));
        return {};
      },
      9878);
  s->tool_call_timeout = std::chrono::milliseconds(1);
  set_token_digest(*s, sha256("tok"));

  static const std::string good_host = "127.0.0.1:9878", good_auth = "Bearer tok";
  McpRequest req;
  if (!(flags & 4)) req.host = (flags & 1) ? host : std::string_view(good_host);
  if (!(flags & 8)) req.authorization = (flags & 2) ? auth : std::string_view(good_auth);
  req.body = in;

  asio::io_context ioc;
  auto fut = asio::co_spawn(ioc, handle_mcp(s, req, nullptr), asio::use_future);
  ioc.run();
  const HttpAnswer a = fut.get();
  if (a.status < 200 || a.status > 599) std::abort();
  // Every answer with a body is JSON.
  if (!a.body.empty() && !wire::parse(a.body)) {
    std::fprintf(stderr, "answer is not JSON: %s\n", a.body.c_str());
    std::abort();
  }
  // The check made on the headers, before the server reads any body, refuses
  // exactly what the handler refuses for Host and token.
  const auto refused = refuse_mcp_headers(*s, req.host, req.authorization);
  if (refused ? (a.status != refused->status || a.body != refused->body) : (a.status == 401 || a.status == 403))
    std::abort();
  // The health answer applies the same Host check.
  (void)health(*s, req.host);
  return 0;
}
