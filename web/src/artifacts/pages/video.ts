// The video embed: a player URL is only ever built from a checked id of the
// two video sites, and files play in a <video> element, never as a frame's
// source (a "javascript:…//x.mp4" address would run in the app's origin).

export type VideoPlan = { kind: "frame"; url: string } | { kind: "file"; url: string } | { kind: "none" };

const YT_ID = /^[A-Za-z0-9_-]{6,20}$/;

export function videoPlan(src: unknown): VideoPlan {
  if (typeof src !== "string" || !src.trim()) return { kind: "none" };
  let u: URL;
  try {
    u = new URL(src.trim());
  } catch {
    return { kind: "none" };
  }
  if (u.protocol !== "http:" && u.protocol !== "https:") return { kind: "none" };
  const host = u.hostname.toLowerCase();
  if (host === "youtube.com" || host === "www.youtube.com" || host === "m.youtube.com") {
    const v = u.pathname === "/watch" ? u.searchParams.get("v") : null;
    if (v && YT_ID.test(v)) return { kind: "frame", url: `https://www.youtube.com/embed/${v}?rel=0` };
    return { kind: "none" };
  }
  if (host === "youtu.be") {
    const v = u.pathname.slice(1).split("/")[0];
    if (YT_ID.test(v)) return { kind: "frame", url: `https://www.youtube.com/embed/${v}?rel=0` };
    return { kind: "none" };
  }
  if (host === "vimeo.com" || host === "www.vimeo.com") {
    const m = /^\/(\d{1,12})\/?$/.exec(u.pathname);
    if (m) return { kind: "frame", url: `https://player.vimeo.com/video/${m[1]}` };
    return { kind: "none" };
  }
  if (/\.(mp4|webm|ogg)$/i.test(u.pathname)) return { kind: "file", url: u.href };
  return { kind: "none" };
}

export const VIDEO_PLACEHOLDER = "Click to add a video URL (YouTube, Vimeo, or .mp4)";
export const VIDEO_ALLOW = "accelerometer; autoplay; clipboard-write; encrypted-media; gyroscope; picture-in-picture";
