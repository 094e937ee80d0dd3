/*
 * Builds the JavaScript that gives a page both directions of the bridge: __halmIpc for calls and
 * registrations, and __halmIpcDeliver, through which native code pushes events and channel
 * messages in. invoke posts JSON carrying the token and turns the tagged reply into a string, a
 * Uint8Array or a rejection. Both objects share the listener and channel maps in the closure, so
 * registrations end with the page.
 */
#include "shell/shell.h"

namespace halm::shell {

// Installed at document start in the top frame of app-origin windows only.
// It keeps the message handler and the window's token in a closure, so
// sub-frames (which do not get this script) cannot speak for the window.
std::string bridge_script(std::string_view token) {
  // A reply "1[3]" resolves to the text [3], still unparsed. event walks a copy of the set, so a
  // handler may unsubscribe while it runs, and one that throws does not stop the next.
  std::string s = R"JS((() => {
  "use strict";
  if (location.protocol !== "halm:" || window.top !== window) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halm;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const token = "@TOKEN@";
  const listeners = new Map();
  const channels = new Map();
  let nextChannel = 1;
  const bytesOf = (b64) => {
    const raw = atob(b64);
    const out = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
    return out;
  };
  const answer = (r) => {
    const text = String(r);
    if (text.charAt(0) === "1") return text.slice(1);
    if (text.charAt(0) === "2") return bytesOf(text.slice(1));
    throw text.slice(1);
  };
  const ipc = Object.freeze({
    invoke(cmd, args) {
      let body;
      try {
        body = JSON.stringify({ t: token, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) {
        return Promise.reject(String(e));
      }
      return post(body).then(answer);
    },
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = (p) => handler(p);
      listeners.get(name).add(entry);
      return () => { const set = listeners.get(name); if (set) set.delete(entry); };
    },
    channel(handler) {
      const id = nextChannel++;
      channels.set(id, handler);
      return id;
    },
    closeChannel(id) { channels.delete(id); },
  });
  const deliver = Object.freeze({
    event(name, payload) {
      const set = listeners.get(name);
      if (!set) return;
      for (const h of Array.from(set)) { try { h(payload); } catch (e) { console.error(e); } }
    },
    channel(id, payload) {
      const h = channels.get(id);
      if (h) { try { h(payload); } catch (e) { console.error(e); } }
    },
  });
  Object.defineProperty(window, "__halmIpc", { value: ipc, enumerable: false, configurable: false, writable: false });
  Object.defineProperty(window, "__halmIpcDeliver", { value: deliver, enumerable: false, configurable: false, writable: false });
})();
)JS";
  const std::string key = "@TOKEN@";
  // The token lands unescaped in a quoted literal, so it must hold no quote, backslash or line
  // end. The marker must occur in s, or replace throws.
  s.replace(s.find(key), key.size(), token);
  return s;
}

}  // namespace halm::shell
