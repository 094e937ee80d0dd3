// Image generation: the aspect ratio a prompt asks for, the adapters, and
// which one serves the image role.

import { zanuProxy } from "../commands/zanu";
import { errorText, isShell } from "../core/shell";
import { egressAllowed, isLoopbackUrl } from "../net/posture";
import { proxyFetchFor } from "../net/proxyFetch";
import { splitPin } from "./active";
import { ZanuError } from "./errors";
import { assertHubAllowed, NEEDS_DESKTOP, splitHubRowId } from "./hub";
import { providerEndpoints } from "./models";
import { aiSettings, isProviderEnabled, trimUrl } from "./settings";

const RATIOS = ["1:1", "16:9", "9:16", "21:9", "9:21", "2:3", "3:2", "4:5", "5:4", "4:3", "3:4"];

export function parseImageAspect(prompt: string, fallback?: string): { aspect?: string; prompt: string } {
  const tidy = (s: string) => s.replace(/\s+/g, " ").trim();
  const flag = /(^|\s)--ar\s+(\d{1,2}):(\d{1,2})(?=\s|$)/.exec(prompt);
  if (flag) return { aspect: `${flag[2]}:${flag[3]}`, prompt: tidy(prompt.slice(0, flag.index) + " " + prompt.slice(flag.index + flag[0].length)) };
  for (const r of RATIOS) {
    const m = new RegExp(`(^|\\s)${r}(?=\\s|$|[,.;!?])`).exec(prompt);
    if (m) return { aspect: r, prompt: tidy(prompt.slice(0, m.index) + " " + prompt.slice(m.index + m[0].length)) };
  }
  const words: Array<[RegExp, string]> = [
    [/\bbanner\b/i, "21:9"],
    [/\b(wide|widescreen|landscape)\b/i, "16:9"],
    [/\b(portrait|vertical)\b/i, "9:16"],
    [/\bsquare\b/i, "1:1"],
  ];
  for (const [re, aspect] of words) if (re.test(prompt)) return { aspect, prompt };
  return fallback ? { aspect: fallback, prompt } : { prompt };
}

export interface ImageOptions {
  model?: string;
  size?: string;
  aspectRatio?: string;
  count?: number;
  style?: string;
}
export interface ImageAdapter {
  id: "openai" | "gemini" | "zanu";
  generate(prompt: string, options?: ImageOptions): Promise<string>;
}

const llmFetch = proxyFetchFor("llm-remote");

function sizeFor(aspect?: string): string {
  if (!aspect) return "1024x1024";
  const [w, h] = aspect.split(":").map(Number);
  if (w > h) return "1792x1024";
  if (h > w) return "1024x1792";
  return "1024x1024";
}

export function createOpenAiImageAdapter(key: string): ImageAdapter {
  return {
    id: "openai",
    async generate(prompt, o = {}) {
      const model = o.model ?? "dall-e-3";
      // Asked as Base64, so nothing is fetched from an address a reply names.
      const res = await llmFetch(providerEndpoints.openaiImages, {
        method: "POST",
        headers: { authorization: `Bearer ${key}`, "content-type": "application/json" },
        body: JSON.stringify({
          model,
          prompt,
          size: o.size ?? sizeFor(o.aspectRatio),
          n: o.count ?? 1,
          response_format: "b64_json",
          ...(o.style && model === "dall-e-3" ? { style: o.style } : {}),
        }),
      });
      const text = await res.text();
      if (!res.ok) {
        let msg = `HTTP ${res.status}`;
        try {
          msg = (JSON.parse(text) as { error?: { message?: string } }).error?.message ?? msg;
        } catch {
          // keep the status
        }
        throw new Error(msg);
      }
      const b64 = (JSON.parse(text) as { data?: Array<{ b64_json?: string }> }).data?.[0]?.b64_json;
      if (!b64) throw new Error("No image data returned");
      return `data:image/png;base64,${b64}`;
    },
  };
}

export function createImagenAdapter(key: string): ImageAdapter {
  return {
    id: "gemini",
    async generate(prompt, o = {}) {
      const res = await llmFetch(`${providerEndpoints.gemini}/imagen-3.0-generate-002:generateImages`, {
        method: "POST",
        headers: { "x-goog-api-key": key, "content-type": "application/json" },
        body: JSON.stringify({ prompt: { text: prompt }, config: { numberOfImages: 1, aspectRatio: o.aspectRatio ?? "1:1" } }),
      });
      const text = await res.text();
      if (!res.ok) throw new Error(text);
      const bytes = (JSON.parse(text) as { generatedImages?: Array<{ image?: { imageBytes?: string } }> }).generatedImages?.[0]?.image?.imageBytes;
      if (!bytes) throw new Error("No image bytes returned");
      return `data:image/png;base64,${bytes}`;
    },
  };
}

const B64 = /^[A-Za-z0-9+/=\s]+$/;

export function createHubImageAdapter(hubUrl: string, token: string, connector: string, model?: string): ImageAdapter {
  return {
    id: "zanu",
    async generate(prompt, o = {}) {
      const url = `${trimUrl(hubUrl)}/v1/infer/${connector}`;
      assertHubAllowed(url);
      if (!isShell()) throw new ZanuError(0, NEEDS_DESKTOP);
      const body = JSON.stringify({ prompt, ...(model ? { model } : {}), ...(o.aspectRatio ? { aspect_ratio: o.aspectRatio } : {}) });
      let reply: string;
      try {
        reply = await zanuProxy({ url, token, body, contentType: "application/json" });
      } catch (e) {
        throw new Error(`Zanu image: ${errorText(e)}`);
      }
      let img: unknown;
      try {
        const v = JSON.parse(reply) as { image?: unknown; images?: unknown[]; data?: Array<{ b64_json?: unknown }> };
        img = v.image ?? v.images?.[0] ?? v.data?.[0]?.b64_json;
      } catch {
        img = B64.test(reply) && reply.trim() ? reply.trim() : undefined;
      }
      if (typeof img !== "string" || !img) throw new Error(`Zanu image: unrecognized response shape — ${reply.slice(0, 120)}`);
      return `data:image/png;base64,${img}`;
    },
  };
}

export function getActiveImageAdapter(): { adapter: ImageAdapter; modelId: string } | null {
  const s = aiSettings();
  const remote = egressAllowed("llm-remote");
  const pin = splitPin(s.activeModels.image);
  if (pin) {
    if ((pin.provider === "openai" || pin.provider === "gemini") && remote && s.apiKeys[pin.provider] && isProviderEnabled(pin.provider)) {
      const key = s.apiKeys[pin.provider]!;
      return { adapter: pin.provider === "openai" ? createOpenAiImageAdapter(key) : createImagenAdapter(key), modelId: pin.model };
    }
    const hub = trimUrl(s.zanuHubUrl);
    if (pin.provider === "zanu" && hub && (remote || isLoopbackUrl(hub)) && pin.model && isProviderEnabled("zanu")) {
      const t = splitHubRowId(pin.model);
      return { adapter: createHubImageAdapter(hub, s.zanuToken, t.connector, t.model), modelId: pin.model };
    }
  }
  if (remote && s.apiKeys.openai && isProviderEnabled("openai")) return { adapter: createOpenAiImageAdapter(s.apiKeys.openai), modelId: "dall-e-3" };
  if (remote && s.apiKeys.gemini && isProviderEnabled("gemini")) return { adapter: createImagenAdapter(s.apiKeys.gemini), modelId: "imagen-3" };
  return null;
}

