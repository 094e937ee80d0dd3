// The URI schemes the web views load from: the app's own page ("halm"), media
// files inside the granted scope ("asset"), MCP-app documents ("mcpapp") and
// sealed documents under their own policy ("halm-sealed").
#include <gio/gunixinputstream.h>

#include <string>
#include <utility>
#include <vector>

#include "config/app_context.h"
#include "app/sealed_frames.h"
#include "config/assets.h"
#include "mcp/invoke_gate.h"
#include "shell/shell_internal.h"

namespace halm::shell::detail {
namespace {

void finish(WebKitURISchemeRequest* req, int status, const std::string& content_type,
            const std::vector<std::pair<std::string, std::string>>& headers, std::string body) {
  auto* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
  // The response's MIME type is the bare type: WebKit compares it as a whole
  // (a style sheet under nosniff must be exactly text/css). Parameters such as
  // the charset travel in the Content-Type header.
  const std::string mime = content_type.substr(0, content_type.find(';'));
  webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", content_type.c_str());
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);  // takes h
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void serve_app(WebKitURISchemeRequest* req, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(req);
  const auto& ctx = S().opts.context;
  auto r = config::serve_asset(ctx.assets, path ? path : "/", ctx.csp);
  if (!r) {
    finish(req, 500, "text/plain", {}, r.error());
    return;
  }
  std::vector<std::pair<std::string, std::string>> headers{{"X-Content-Type-Options", "nosniff"}};
  if (r->csp) headers.emplace_back("Content-Security-Policy", *r->csp);
  std::string ct = r->content_type;
  if (ct.starts_with("text/") || ct == "application/json") ct += "; charset=utf-8";
  finish(req, r->status, ct, headers, std::move(r->body));
}

void serve_asset_file(WebKitURISchemeRequest* req, gpointer) {
  // The user's files go to the app's own pages only: a web page in a popup
  // shares this context, and would otherwise read them as images.
  WindowRec* asker = find_by_view(webkit_uri_scheme_request_get_web_view(req));
  if (!asker || !asker->app || current_origin(asker) != config::kAppOrigin) {
    finish(req, 403, "text/plain", {}, "asset: only the app's own windows load files");
    return;
  }
  const char* raw = webkit_uri_scheme_request_get_path(req);
  char* decoded = g_uri_unescape_string(raw ? raw : "", nullptr);
  std::string path = decoded ? decoded : "";
  g_free(decoded);
  auto file = path.empty() || path.find('\0') != std::string::npos
                  ? std::unexpected(config::ScopedOpenError::outside)
                  : config::asset_scope().open(path);
  if (!file) {
    if (file.error() == config::ScopedOpenError::outside)
      finish(req, 403, "text/plain", {}, "asset: path outside the allowed scope");
    else
      finish(req, 404, "text/plain", {}, "asset: not found");
    return;
  }
  // Streamed from the descriptor that passed the scope check: a large video
  // is never held in memory whole, and the main loop does not wait on the read.
  GInputStream* stream = g_unix_input_stream_new(file->fd, TRUE);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->size));
  webkit_uri_scheme_response_set_status(resp, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, std::string(config::content_type_for(path)).c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  // The asset scheme is CORS-enabled: without this the page's fetch of a photo
  // fails and a drawn photo taints the canvas, so no pixel could be read. The
  // app's own origin only; the window check above already refused others.
  soup_message_headers_append(h, "Access-Control-Allow-Origin", std::string(config::kAppOrigin).c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);  // takes h
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

// A sealed document goes only to the app window that opened it, under the
// policy it was opened with; it is held in memory and never cached, so a
// closed one cannot come back from a cache.
void serve_sealed(WebKitURISchemeRequest* req, gpointer) {
  WindowRec* asker = find_by_view(webkit_uri_scheme_request_get_web_view(req));
  const char* raw = webkit_uri_scheme_request_get_path(req);
  std::string_view path = raw ? raw : "";
  if (path.starts_with('/')) path.remove_prefix(1);
  std::shared_ptr<const sealed_frames::Document> doc;
  if (asker && asker->app && current_origin(asker) == config::kAppOrigin) doc = sealed_frames::find(asker->label, path);
  const std::vector<std::pair<std::string, std::string>> common{{"X-Content-Type-Options", "nosniff"},
                                                                {"Cache-Control", "no-store"}};
  if (!doc) {
    finish(req, 404, "text/plain", common, "halm-sealed: no such document for this window");
    return;
  }
  // The bytes stay in the shared document: a large one is not copied per load.
  auto* keep = new std::shared_ptr<const sealed_frames::Document>(doc);
  GBytes* bytes = g_bytes_new_with_free_func(doc->html.data(), doc->html.size(),
                                             [](gpointer p) { delete static_cast<std::shared_ptr<const sealed_frames::Document>*>(p); },
                                             keep);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(doc->html.size()));
  webkit_uri_scheme_response_set_status(resp, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, "text/html");
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", "text/html; charset=utf-8");
  soup_message_headers_append(h, "Content-Security-Policy", doc->policy.c_str());
  for (const auto& [k, v] : common) soup_message_headers_append(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);  // takes h
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// MCP-app documents go only to the window of their own label: an isolated
// window's context carries its label; on the main context the asking view's
// label decides (and no app window has an MCP-app label).
void serve_mcpapp(WebKitURISchemeRequest* req, gpointer bound_label) {
  const char* path = webkit_uri_scheme_request_get_path(req);
  std::string requester;
  if (bound_label) {
    requester = static_cast<const char*>(bound_label);
  } else if (WindowRec* w = find_by_view(webkit_uri_scheme_request_get_web_view(req))) {
    requester = w->label;
  }
  auto r = mcp::apps::serve_scheme(path ? path : "/", requester);
  std::string ct = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> rest;
  for (auto& [k, v] : r.headers) {
    if (k == "Content-Type") ct = v;
    else rest.emplace_back(k, v);
  }
  finish(req, r.status, ct, rest, std::move(r.body));
}

}  // namespace

void register_schemes(WebKitWebContext* ctx) {
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  for (const char* scheme : {"halm", "asset", "mcpapp"}) {
    webkit_security_manager_register_uri_scheme_as_secure(sec, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme);
  }
  // Secure so the app page may frame it; not CORS-enabled: nothing reads it but its frame.
  webkit_security_manager_register_uri_scheme_as_secure(sec, "halm-sealed");
  webkit_web_context_register_uri_scheme(ctx, "halm", serve_app, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(ctx, "asset", serve_asset_file, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(ctx, "mcpapp", serve_mcpapp, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(ctx, "halm-sealed", serve_sealed, nullptr, nullptr);
}

void register_isolated_scheme(WebKitWebContext* ctx, const std::string& label) {
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sec, "mcpapp");
  webkit_web_context_register_uri_scheme(ctx, "mcpapp", serve_mcpapp, g_strdup(label.c_str()), g_free);
}

}  // namespace halm::shell::detail
