#!/usr/bin/env python3
"""Report redaction with Python's re, the reference the PCRE2 rules are compared with.

    redact_reference.py CORPUS.json   ->  a JSON array: each corpus text with every rule applied in order
"""
import json
import os
import re
import sys
import unicodedata

RULES = [
    # PEM private keys and URL user info come first.
    (r"""-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----(?:[ \t]*[A-Za-z0-9+/=]+(?=[ \t]*(?:[\r\n\\"']|-----END|$)))?(?:(?:[ \t]*(?:\r?\n|\\r\\n|\\n))+[ \t]*(?:(?:Proc-Type|DEK-Info):[^\r\n\\]*|[A-Za-z0-9+/=]+(?=[ \t]*(?:[\r\n\\"']|-----END|$)))[ \t]*)*(?:(?:[ \t]*(?:\r?\n|\\r\\n|\\n))*[ \t]*-----END [A-Z0-9 ]*PRIVATE KEY-----)?""", "<private-key>"),
    (r"""(?i)\b([a-z][a-z0-9+.-]*://)[^\s/?#@'"]+@""", r"\1<redacted>@"),
    # The five rules of the report format.
    (r"""(?i)(?:[A-Za-z]:|\\\\+[^\\/\s'"]+(?:\\+[^\\/\s'"]+)*?)[\\/]+Users[\\/]+[A-Za-z0-9_.-]+(?:[\\/]+[^\s'"]*)?""",
     "%USERPROFILE%/<redacted>"),
    (r"\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b", "<email>"),
    (r"""/Users/[A-Za-z0-9_.-]+(/[^\s'"]*)?""", "~/<redacted>"),
    (r"""/home/[A-Za-z0-9_.-]+(/[^\s'"]*)?""", "/home/<redacted>"),
    (r"""(?<![A-Za-z0-9_.~/-])/root/[^\s'"]*""", "/root/<redacted>"),
    (r"Bearer\s+[A-Za-z0-9._\-]+", "Bearer <token>"),
    (r"""(?<![A-Za-z0-9_.~/$-])~[A-Za-z0-9_.-]*/[^\s'"]*""", "~/<redacted>"),
    (r"""\$(?:HOME|\{HOME\})(?![A-Za-z0-9_])(?:/[^\s'"]*)?""", "~/<redacted>"),
    # The added rules: encoded addresses, JWTs, provider keys, any-case bearer, other authorization
    # schemes, URL query secrets, password values, tokens after key-like names.
    (r"(?i)\b[A-Za-z0-9._%+-]+(?:%40|\\u0040)[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b", "<email>"),
    (r"\beyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*", "<jwt>"),
    (r"\bsk-[A-Za-z0-9_-]{16,}", "<api-key>"),
    (r"\bAKIA[0-9A-Z]{16}\b", "<api-key>"),
    (r"\bAIza[0-9A-Za-z_-]{30,}", "<api-key>"),
    (r"\b(?:gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,}|glpat-[A-Za-z0-9_-]{20,}|xox[abeprs]-[A-Za-z0-9-]{10,}|xapp-[A-Za-z0-9-]{10,}|ASIA[0-9A-Z]{16}\b)",
     "<api-key>"),
    (r"(?i)\bbearer\s+[A-Za-z0-9._~+/-]+=*", "Bearer <token>"),
    (r"""(?i)\b((?:proxy-)?authorization["']?\s*[:=]\s*["']?)(?!bearer\b)[^\s"'][^\r\n]*""",
     r"\1<redacted>"),
    (r"""(?i)\b((?:set-)?cookie["']?\s*:\s*["']?)[^\s"'][^\r\n]*""", r"\1<redacted>"),
    (r"""(?i)([?&#](?:access_token|refresh_token|id_token|token|api_key|apikey|key|secret|client_secret|password|passwd|pwd|sig|signature|code|auth|session|sessionid|jwt)=)[^&#\s'"]+""",
     r"\1<redacted>"),
    (r"""(?i)(?<![A-Za-z0-9_-])([A-Za-z0-9_-]*?(?:password|passwd|passphrase|pwd|client[_-]?secret)[A-Za-z0-9_-]*["']?\s*[:=]\s*)(?:"[^"\r\n]*"|'[^'\r\n]*'|[^\s"'&,;]+)""",
     r"\1<redacted>"),
    (r"""(?i)(?<![A-Za-z0-9_-])([A-Za-z0-9_-]*?(?:password|passwd|passphrase|pwd|client[_-]?secret|secret|access_token|refresh_token|id_token|token|api_key|apikey|code)[A-Za-z0-9_-]*(?:%3D|%253D))(?:(?!%26|%2526)[^&#\s'"])+""",
     r"\1<redacted>"),
    (r"""(?i)((?:\b[A-Za-z]*[0-9][A-Za-z0-9.]*\s+LOGIN\s+(?:"(?:[^"\\\r\n]|\\.)*"|[^\s"]+)|\bLOGIN\s+"(?:[^"\\\r\n]|\\.)*")\s+)(?:"(?:[^"\\\r\n]|\\.)*"|[^\s"]+)""",
     r"\1<redacted>"),
    (r"(?i)\b(AUTH(?:ENTICATE)?\s+(?:PLAIN|XOAUTH2|OAUTHBEARER|LOGIN)\s+)[A-Za-z0-9+/]{8,}={0,2}", r"\1<redacted>"),
    (r"\bdXNlcj[A-Za-z0-9+/]{8,}={0,2}", "<redacted>"),
    (r"""(?i)\b((?:api[_-]?key|access[_-]?token|refresh[_-]?token|id[_-]?token|auth[_-]?token|client[_-]?secret|private[_-]?key|x-api-key|secret|token|password|passwd)["']?\s*[:=]\s*["']?)[A-Za-z0-9+/_.~=-]{16,}""",
     r"\1<redacted>"),
    (r"(?<![A-Za-z0-9_-])[0-9a-fA-F]{64,}(?![A-Za-z0-9_-])", "<token>"),
]
COMPILED = [(re.compile(p), r) for p, r in RULES]


FILE_URL = re.compile(r"""(?i)(?<![A-Za-z0-9_])file:[^\s'"<>]*""")


def own_home():
    home = os.environ.get("HOME", "").rstrip("/")
    return home if len(home) >= 2 and home.startswith("/") else ""


def folder_at(path, folder):
    return path.startswith(folder) and (len(path) == len(folder) or path[len(folder)] == "/")


def home_file_url(m):
    """A file: URL whose %-decoded path lies in a home folder becomes file://~/<redacted>."""
    raw = m.group(0)[5:]
    path = re.sub(r"%([0-9A-Fa-f]{2})", lambda e: chr(int(e.group(1), 16)), raw)
    rest = path.lstrip("/")
    if rest[:10].lower() == "localhost/":
        rest = rest[9:]
    rest = rest.lstrip("/")
    absolute = "/" + rest
    home = own_home()
    if (rest.startswith("~") or absolute.startswith("/home/") or absolute.startswith("/Users/")
            or folder_at(absolute, "/root") or (home and folder_at(absolute, home))):
        return "file://~/<redacted>"
    return m.group(0)


def redact(text):
    # Compatibility forms first (fullwidth letters read as ASCII), then file: URLs of home folders.
    text = unicodedata.normalize("NFKC", text)
    text = FILE_URL.sub(home_file_url, text)
    for pattern, replacement in COMPILED:
        text = pattern.sub(replacement, text)
    return text


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        corpus = json.load(f)
    print(json.dumps([redact(t) for t in corpus]))


if __name__ == "__main__":
    main()
