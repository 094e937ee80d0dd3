// The commands of the sibling product, voice and network proxies.
#include "app/command.h"
#include "zanu/external.h"
#include "zanu/hub.h"
#include "zanu/overlay.h"
#include "zanu/proxy.h"
#include "zanu/stream.h"
#include "zanu/voice_zanu.h"
#include "zanu/zanu_install.h"

namespace {

using halm::cmd::CommandCall;
using halm::cmd::Outcome;
namespace cmd = halm::cmd;
namespace zanu = halm::zanu;

// Fills a HubPost and sends it. contentType and bodyB64 stay optional up to here because
// zanu::zanu_proxy settles the missing cases itself: application/octet-stream, and a body taken as
// plain text.
Outcome zanu_proxy(const CommandCall& c) {
  zanu::HubPost p;
  p.url = HALM_TRY(cmd::arg_text(c, "url"));
  p.token = HALM_TRY(cmd::arg_text(c, "token"));
  p.body = HALM_TRY(cmd::arg_text(c, "body"));
  p.content_type = HALM_TRY(cmd::arg_opt_text(c, "contentType"));
  p.body_b64 = HALM_TRY(cmd::arg_opt_bool(c, "bodyB64"));
  return cmd::answer(zanu::zanu_proxy(p), cmd::reply_text);
}

// A missing token is not an error: zanu::zanu_get turns it into an empty one, which lets
// hub_bearer look for the key file when the URL is the local daemon's.
Outcome zanu_get(const CommandCall& c) {
  auto url = HALM_TRY(cmd::arg_text(c, "url"));
  auto token = HALM_TRY(cmd::arg_opt_text(c, "token"));
  return cmd::answer(zanu::zanu_get(url, token), cmd::reply_text);
}

// The response travels through the onChunk channel while the call runs, so the reply itself
// carries no value on success and only reports failure.
Outcome zanu_proxy_stream(const CommandCall& c) {
  zanu::HubStream s;
  s.url = HALM_TRY(cmd::arg_text(c, "url"));
  s.token = HALM_TRY(cmd::arg_text(c, "token"));
  s.body = HALM_TRY(cmd::arg_text(c, "body"));
  s.content_type = HALM_TRY(cmd::arg_opt_text(c, "contentType"));
  s.stream_id = HALM_TRY(cmd::arg_opt_text(c, "streamId"));
  auto on_chunk = HALM_TRY(cmd::arg_channel(c, "onChunk"));
  return cmd::answer_null(zanu::zanu_proxy_stream(s, on_chunk));
}

// The general form of the stream command: the caller picks the method and headers, and there is no
// token argument, so any authorization has to be among the headers.
Outcome proxy_http_stream(const CommandCall& c) {
  zanu::HttpStream s;
  s.method = HALM_TRY(cmd::arg_text(c, "method"));
  s.url = HALM_TRY(cmd::arg_text(c, "url"));
  s.headers = HALM_TRY(cmd::arg_string_map(c, "headers"));
  s.body = HALM_TRY(cmd::arg_opt_text(c, "body"));
  // Unlike in zanu_proxy, the defaults for both flags are settled here, so HttpStream holds plain
  // bools and a missing flag means text.
  s.body_b64 = HALM_TRY(cmd::arg_opt_bool(c, "bodyB64")).value_or(false);
  s.response_b64 = HALM_TRY(cmd::arg_opt_bool(c, "responseB64")).value_or(false);
  // The optional goes in whole, so stream_idle_timeout also decides what a missing value means.
  s.idle_timeout = zanu::stream_idle_timeout(HALM_TRY(cmd::arg_opt_u32(c, "idleTimeoutSecs")));
  s.stream_id = HALM_TRY(cmd::arg_opt_text(c, "streamId"));
  auto on_chunk = HALM_TRY(cmd::arg_channel(c, "onChunk"));
  return cmd::answer_null(zanu::proxy_http_stream(s, on_chunk));
}

// streamId is required here, while the two stream commands take it as optional. The result is a
// bool reply, not an error.
Outcome zanu_proxy_stream_cancel(const CommandCall& c) {
  auto id = HALM_TRY(cmd::arg_text(c, "streamId"));
  return cmd::reply_bool(zanu::zanu_proxy_stream_cancel(id));
}

// Takes a path where the hub commands take a whole URL, so the page does not choose the host.
Outcome zanu_local_admin_post(const CommandCall& c) {
  auto token = HALM_TRY(cmd::arg_opt_text(c, "token"));
  auto path = HALM_TRY(cmd::arg_text(c, "path"));
  auto body = HALM_TRY(cmd::arg_text(c, "body"));
  return cmd::answer(zanu::zanu_local_admin_post(token, path, body), cmd::reply_text);
}

Outcome zanu_local_admin_delete(const CommandCall& c) {
  auto token = HALM_TRY(cmd::arg_opt_text(c, "token"));
  auto path = HALM_TRY(cmd::arg_text(c, "path"));
  return cmd::answer(zanu::zanu_local_admin_delete(token, path), cmd::reply_text);
}

// The samples arrive as a list of signed 16-bit numbers. Such a list does not tell its own rate,
// so sampleRate is required and has no default.
Outcome transcribe_zanu_local(const CommandCall& c) {
  zanu::Transcription t;
  t.token = HALM_TRY(cmd::arg_opt_text(c, "token"));
  t.sample_rate = HALM_TRY(cmd::arg_u32(c, "sampleRate"));
  t.pcm = HALM_TRY(cmd::arg_i16_list(c, "pcm"));
  t.prompt = HALM_TRY(cmd::arg_opt_text(c, "prompt"));
  return cmd::answer(zanu::transcribe_zanu_local(t), cmd::reply_text);
}

// Progress goes out over the onLine channel; the final reply is empty on success.
Outcome zanu_local_install(const CommandCall& c) {
  auto on_line = HALM_TRY(cmd::arg_channel(c, "onLine"));
  return cmd::answer_null(zanu::zanu_local_install(on_line));
}

// Needs no arguments, so it ignores the call and lets the result convert straight to an Outcome.
Outcome zanu_local_installed(const CommandCall&) { return zanu::zanu_local_installed(); }

// Replies with JSON built by ctl_result_json, not with bare text as most commands here do.
Outcome zanu_local_ctl(const CommandCall& c) {
  auto verb = HALM_TRY(cmd::arg_text(c, "verb"));
  return cmd::answer(zanu::zanu_local_ctl(verb), zanu::ctl_result_json);
}

// The whole reply comes back at once, serialized by serialize_http_reply. The body is text only:
// there is no bodyB64 argument as in proxy_http_stream.
Outcome proxy_http_request(const CommandCall& c) {
  zanu::ProxyRequest r;
  r.method = HALM_TRY(cmd::arg_text(c, "method"));
  r.url = HALM_TRY(cmd::arg_text(c, "url"));
  r.headers = HALM_TRY(cmd::arg_string_map(c, "headers"));
  r.body = HALM_TRY(cmd::arg_opt_text(c, "body"));
  r.timeout = zanu::request_timeout(HALM_TRY(cmd::arg_opt_u32(c, "timeout")));
  return cmd::answer(zanu::proxy_http_request(r), cmd::serialize_http_reply);
}

// The file's bytes come as base64 text in dataB64, and filename and mime must be given; neither is
// derived from the other here.
Outcome service_upload(const CommandCall& c) {
  zanu::Upload u;
  u.url = HALM_TRY(cmd::arg_text(c, "url"));
  u.headers = HALM_TRY(cmd::arg_string_map(c, "headers"));
  u.filename = HALM_TRY(cmd::arg_text(c, "filename"));
  u.mime = HALM_TRY(cmd::arg_text(c, "mime"));
  u.data_b64 = HALM_TRY(cmd::arg_text(c, "dataB64"));
  return cmd::answer(zanu::service_upload(u), cmd::serialize_http_reply);
}

Outcome hf_model_search(const CommandCall& c) {
  auto query = HALM_TRY(cmd::arg_text(c, "query"));
  auto limit = HALM_TRY(cmd::arg_opt_u32(c, "limit"));
  return cmd::answer(zanu::hf_model_search(query, limit), cmd::reply_text);
}

// The window host is passed in from here, so the overlay code receives it as a parameter. Title
// and size may be missing and are handed on that way.
Outcome pop_overlay(const CommandCall& c) {
  zanu::Overlay o;
  o.instance_id = HALM_TRY(cmd::arg_text(c, "instanceId"));
  o.label = HALM_TRY(cmd::arg_text(c, "label"));
  o.payload = HALM_TRY(cmd::arg_text(c, "payload"));
  o.title = HALM_TRY(cmd::arg_opt_text(c, "title"));
  o.width = HALM_TRY(cmd::arg_opt_f64(c, "width"));
  o.height = HALM_TRY(cmd::arg_opt_f64(c, "height"));
  return cmd::answer_null(zanu::pop_overlay(halm::windows::host(), o));
}

// On success the reply is the link as the page gave it, even if a double quote was sent to the
// desktop as %22.
Outcome open_external(const CommandCall& c) {
  auto url = HALM_TRY(cmd::arg_text(c, "url"));
  return cmd::answer(zanu::open_external(url), cmd::reply_text);
}

}  // namespace

// The bodies above are local to this file, so this table is the only way to reach them. The
// strings are the names callers use: renaming a function is harmless, renaming its string breaks
// the callers.
HALM_COMMANDS(zanu) {
  cmd::register_body("zanu_proxy", zanu_proxy);
  cmd::register_body("zanu_get", zanu_get);
  cmd::register_body("zanu_proxy_stream", zanu_proxy_stream);
  cmd::register_body("zanu_proxy_stream_cancel", zanu_proxy_stream_cancel);
  cmd::register_body("proxy_http_stream", proxy_http_stream);
  cmd::register_body("zanu_local_admin_post", zanu_local_admin_post);
  cmd::register_body("zanu_local_admin_delete", zanu_local_admin_delete);
  cmd::register_body("transcribe_zanu_local", transcribe_zanu_local);
  cmd::register_body("zanu_local_install", zanu_local_install);
  cmd::register_body("zanu_local_installed", zanu_local_installed);
  cmd::register_body("zanu_local_ctl", zanu_local_ctl);
  cmd::register_body("proxy_http_request", proxy_http_request);
  cmd::register_body("service_upload", service_upload);
  cmd::register_body("hf_model_search", hf_model_search);
  cmd::register_body("pop_overlay", pop_overlay);
  cmd::register_body("open_external", open_external);
}
