"""A fake site on 127.0.0.1 and a fake identity provider on 127.0.0.2 that send
each other through a sign-in with server redirects.

  python3 fake_signin_site.py <site port> <provider port>

Site:     /start   page with a provider iframe; reports whether the bridge is there,
                   then goes (on the site) to /step2
          /step2   waits until the test calls /release, then goes to /login
          /login   302 to the provider's /authorize
          /callback sets the session cookie; "signed in"
          /check   records the Cookie header it got
          /popups  opens provider popups on key presses (a popup needs a user gesture):
                   the 1st press tries a file: popup, the 2nd window.open()s the
                   provider, the 3rd follows a target=_blank link to it
          /note    records its query's pairs under "notes" (site and provider alike)
          /state   what happened, as JSON (for the test)
Provider: /widget  a small page for the iframe
          /popup   a popup page: notes whether it has the bridge and an opener,
                   and greets its opener by postMessage
          /authorize 302 back to the site's /callback with a code
"""
import http.server
import json
import sys
import threading
import urllib.parse

SITE_PORT, IDP_PORT = int(sys.argv[1]), int(sys.argv[2])
SITE = f"http://127.0.0.1:{SITE_PORT}"
IDP = f"http://127.0.0.2:{IDP_PORT}"
state = {"requests": [], "bridge": None, "released": False, "check_cookie": None, "notes": {}}
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def page(self, html, headers=()):
        self.reply(200, html.encode(), [("Content-Type", "text/html; charset=utf-8"), *headers])

    def do_GET(self):
        u = urllib.parse.urlparse(self.path)
        q = dict(urllib.parse.parse_qsl(u.query))
        site = self.server.server_address[0] == "127.0.0.1"
        with lock:
            if u.path not in ("/state", "/continue", "/note"):
                state["requests"].append(("site" if site else "idp") + u.path)
        if site and u.path == "/start":
            self.page(f"""<!doctype html><title>start</title><p>site</p>
<iframe src="{IDP}/widget" onload="go()"></iframe>
<script>
async function go() {{
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halm;
  await fetch('/report?bridge=' + (h ? 'present' : 'absent') + '&ipc=' + typeof window.__halmIpc);
  location.href = '/step2';
}}
</script>""")
        elif site and u.path == "/report":
            with lock:
                state["bridge"] = q.get("bridge", "") + "/" + q.get("ipc", "")
            self.reply(204)
        elif site and u.path == "/step2":
            self.page("""<!doctype html><title>step2</title><script>
setInterval(async () => { if ((await (await fetch('/continue')).text()) === 'go') location.href = '/login'; }, 200);
</script>""")
        elif site and u.path == "/continue":
            with lock:
                go = state["released"]
            self.reply(200, b"go" if go else b"wait")
        elif site and u.path == "/release":
            with lock:
                state["released"] = True
            self.reply(204)
        elif site and u.path == "/login":
            self.reply(302, headers=[("Location", f"{IDP}/authorize?redirect_uri={SITE}/callback&state=s")])
        elif site and u.path == "/callback":
            self.page("<!doctype html><title>signed in</title><p>signed in</p>",
                      [("Set-Cookie", "session=signed-in-42; Path=/; Max-Age=3600")])
        elif site and u.path == "/check":
            with lock:
                state["check_cookie"] = self.headers.get("Cookie", "")
            self.page("<!doctype html><title>check</title>")
        elif site and u.path == "/popups":
            self.page(f"""<!doctype html><title>popups</title><p>popups</p>
<a id=blank href="{IDP}/popup?via=blank" target=_blank>provider</a>
<script>
let presses = 0;
window.addEventListener('message', (e) => fetch('/note?message=' + encodeURIComponent(e.data)));
document.addEventListener('keydown', () => {{
  presses += 1;
  if (presses === 1) {{
    const w = window.open('file:///etc/hostname', 'local');
    fetch('/note?file_popup=' + (w ? 'opened' : 'refused'));
  }} else if (presses === 2) {{
    const w = window.open('{IDP}/popup?via=open', 'provider');
    fetch('/note?open_popup=' + (w ? 'handle' : 'none'));
  }} else if (presses === 3) {{
    document.getElementById('blank').click();
  }}
}});
fetch('/note?popups_page=ready');
</script>""")
        elif u.path == "/note":
            with lock:
                state["notes"].update(q)
            self.reply(204)
        elif not site and u.path == "/popup":
            self.page("""<!doctype html><title>provider popup</title><p>provider popup</p><script>
const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halm;
const via = new URLSearchParams(location.search).get('via');
fetch('/note?popup_' + via + '=' + (h ? 'present' : 'absent') + '/' + typeof window.__halmIpc + '/' +
      (window.opener ? 'opener' : 'no-opener'));
if (window.opener) window.opener.postMessage('hello-from-' + via, '*');
</script>""")
        elif site and u.path == "/state":
            with lock:
                body = json.dumps(state).encode()
            self.reply(200, body, [("Content-Type", "application/json")])
        elif not site and u.path == "/widget":
            self.page("<!doctype html><p>provider widget</p>")
        elif not site and u.path == "/authorize":
            self.reply(302, headers=[("Location", q["redirect_uri"] + "?code=c1&state=" + q.get("state", ""))])
        else:
            self.reply(404)

    def log_message(self, *args):
        pass


servers = [http.server.ThreadingHTTPServer(("127.0.0.1", SITE_PORT), Handler),
           http.server.ThreadingHTTPServer(("127.0.0.2", IDP_PORT), Handler)]
for s in servers[1:]:
    threading.Thread(target=s.serve_forever, daemon=True).start()
print("ready", flush=True)
servers[0].serve_forever()
