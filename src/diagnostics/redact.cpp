#define PCRE2_CODE_UNIT_WIDTH 8
#include "diagnostics/redact.h"

#include <pcre2.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "common/text.h"

namespace halm::diagnostics::bug_report {

namespace {

struct Rule {
  const char* pattern;
  const char* replacement;  // "$1" refers to the first group
};

// The order matters: each rule sees the text the rules before it produced.
constexpr std::array kRules = {
    // PEM private keys: the BEGIN line, the header and Base64 lines under it
    // (broken by real line feeds or by escaped ones, "\n"), and the END line
    // when there is one. A block the text cut short ends with its last
    // Base64 line, and the words after it stay.
    Rule{R"re(-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----(?:[ \t]*[A-Za-z0-9+/=]+(?=[ \t]*(?:[\r\n\\"']|-----END|$)))?(?:(?:[ \t]*(?:\r?\n|\\r\\n|\\n))+[ \t]*(?:(?:Proc-Type|DEK-Info):[^\r\n\\]*|[A-Za-z0-9+/=]+(?=[ \t]*(?:[\r\n\\"']|-----END|$)))[ \t]*)*(?:(?:[ \t]*(?:\r?\n|\\r\\n|\\n))*[ \t]*-----END [A-Z0-9 ]*PRIVATE KEY-----)?)re",
         "<private-key>"},
    // User info of a URL ("https://user:password@host"), before the address
    // rule could take only the part after a character it does not know.
    Rule{R"re((?i)\b([a-z][a-z0-9+.-]*://)[^\s/?#@'"]+@)re", "$1<redacted>@"},
    // The five rules of the report format.
    // Windows profile paths: drive letter or UNC share, Users, a user name, the rest up to a blank or quote.
    Rule{
        R"re((?i)(?:[A-Za-z]:|\\\\+[^\\/\s'"]+(?:\\+[^\\/\s'"]+)*?)[\\/]+Users[\\/]+[A-Za-z0-9_.-]+(?:[\\/]+[^\s'"]*)?)re",
        "%USERPROFILE%/<redacted>"},
    Rule{R"re(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)re", "<email>"},
    Rule{R"re(/Users/[A-Za-z0-9_.-]+(/[^\s'"]*)?)re", "~/<redacted>"},
    Rule{R"re(/home/[A-Za-z0-9_.-]+(/[^\s'"]*)?)re", "/home/<redacted>"},
    // The superuser's home holds the same kind of names as any other.
    Rule{R"re((?<![A-Za-z0-9_.~/-])/root/[^\s'"]*)re", "/root/<redacted>"},
    Rule{R"re(Bearer\s+[A-Za-z0-9._\-]+)re", "Bearer <token>"},
    // Home folders written the shell's way: "~/…", "~user/…", "$HOME/…", "${HOME}/…".
    Rule{R"re((?<![A-Za-z0-9_.~/$-])~[A-Za-z0-9_.-]*/[^\s'"]*)re", "~/<redacted>"},
    Rule{R"re(\$(?:HOME|\{HOME\})(?![A-Za-z0-9_])(?:/[^\s'"]*)?)re", "~/<redacted>"},
    // Addresses whose "@" is written %40 (in URLs) or \u0040 (in escaped text).
    Rule{R"re((?i)\b[A-Za-z0-9._%+-]+(?:%40|\\u0040)[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)re", "<email>"},
    // JSON web tokens (header.payload.signature, the header always starting "eyJ").
    Rule{R"re(\beyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*)re", "<jwt>"},
    // Provider API keys.
    Rule{R"re(\bsk-[A-Za-z0-9_-]{16,})re", "<api-key>"},
    Rule{R"re(\bAKIA[0-9A-Z]{16}\b)re", "<api-key>"},
    Rule{R"re(\bAIza[0-9A-Za-z_-]{30,})re", "<api-key>"},
    // Source-hosting and chat-workspace tokens, temporary cloud key ids.
    Rule{R"re(\b(?:gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,}|glpat-[A-Za-z0-9_-]{20,}|xox[abeprs]-[A-Za-z0-9-]{10,}|xapp-[A-Za-z0-9-]{10,}|ASIA[0-9A-Z]{16}\b))re",
         "<api-key>"},
    // "bearer" in any letter case, and tokens with base64 characters.
    Rule{R"re((?i)\bbearer\s+[A-Za-z0-9._~+/-]+=*)re", "Bearer <token>"},
    // Authorization headers of every other scheme (Basic, Digest, a bare
    // credential): the rest of the line, where Digest keeps its parameters.
    Rule{R"re((?i)\b((?:proxy-)?authorization["']?\s*[:=]\s*["']?)(?!bearer\b)[^\s"'][^\r\n]*)re",
         "$1<redacted>"},
    // Cookies, sent or set: the rest of the line, where the attributes follow.
    Rule{R"re((?i)\b((?:set-)?cookie["']?\s*:\s*["']?)[^\s"'][^\r\n]*)re", "$1<redacted>"},
    // Secrets in URL query parameters, and in fragments ("#access_token=…"
    // of an implicit sign-in).
    Rule{
        R"re((?i)([?&#](?:access_token|refresh_token|id_token|token|api_key|apikey|key|secret|client_secret|password|passwd|pwd|sig|signature|code|auth|session|sessionid|jwt)=)[^&#\s'"]+)re",
        "$1<redacted>"},
    // Values of password-like and client-secret keys, whatever their length;
    // the key may carry a prefix or a suffix ("db_password", "password2").
    Rule{R"re((?i)(?<![A-Za-z0-9_-])([A-Za-z0-9_-]*?(?:password|passwd|passphrase|pwd|client[_-]?secret)[A-Za-z0-9_-]*["']?\s*[:=]\s*)(?:"[^"\r\n]*"|'[^'\r\n]*'|[^\s"'&,;]+))re",
         "$1<redacted>"},
    // The same keys inside a URL-encoded value ("password%3D…", up to "%26").
    Rule{R"re((?i)(?<![A-Za-z0-9_-])([A-Za-z0-9_-]*?(?:password|passwd|passphrase|pwd|client[_-]?secret|secret|access_token|refresh_token|id_token|token|api_key|apikey|code)[A-Za-z0-9_-]*(?:%3D|%253D))(?:(?!%26|%2526)[^&#\s'"])+)re",
         "$1<redacted>"},
    // IMAP LOGIN: the password after a tagged command's user name, or after
    // a quoted user name wherever LOGIN stands.
    Rule{R"re((?i)((?:\b[A-Za-z]*[0-9][A-Za-z0-9.]*\s+LOGIN\s+(?:"(?:[^"\\\r\n]|\\.)*"|[^\s"]+)|\bLOGIN\s+"(?:[^"\\\r\n]|\\.)*")\s+)(?:"(?:[^"\\\r\n]|\\.)*"|[^\s"]+))re",
         "$1<redacted>"},
    // SASL initial answers (IMAP AUTHENTICATE, SMTP AUTH), and an XOAUTH2
    // answer on its own line (base64 of "user=").
    Rule{R"re((?i)\b(AUTH(?:ENTICATE)?\s+(?:PLAIN|XOAUTH2|OAUTHBEARER|LOGIN)\s+)[A-Za-z0-9+/]{8,}={0,2})re", "$1<redacted>"},
    Rule{R"re(\bdXNlcj[A-Za-z0-9+/]{8,}={0,2})re", "<redacted>"},
    // Long tokens after key-like names ("api_key=…", "token: …", "\"secret\":\"…\"").
    Rule{
        R"re((?i)\b((?:api[_-]?key|access[_-]?token|refresh[_-]?token|id[_-]?token|auth[_-]?token|client[_-]?secret|private[_-]?key|x-api-key|secret|token|password|passwd)["']?\s*[:=]\s*["']?)[A-Za-z0-9+/_.~=-]{16,})re",
        "$1<redacted>"},
    // A bare word of 64 or more hexadecimal digits: a token of ours (the
    // bridge's) or a key.
    Rule{R"re((?<![A-Za-z0-9_-])[0-9a-fA-F]{64,}(?![A-Za-z0-9_-]))re", "<token>"},
};

// A member name under which a token-like value is a secret as a whole.
constexpr const char* kKeyLikeName =
    R"re((?i)^(?:api[_-]?key|access[_-]?token|refresh[_-]?token|id[_-]?token|auth[_-]?token|client[_-]?secret|private[_-]?key|x-api-key|secret|token)$)re";
constexpr const char* kTokenValue = R"re(^\s*[A-Za-z0-9+/_.~=-]{16,}\s*$)re";
// A member name whose value is a secret whatever it looks like.
constexpr const char* kSecretName =
    R"re((?i)^(?:[A-Za-z0-9_-]*?(?:password|passwd|passphrase|pwd|client[_-]?secret)[A-Za-z0-9_-]*|(?:proxy-)?authorization|(?:set-)?cookie)$)re";

struct CodeFree {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
using Code = std::unique_ptr<pcre2_code, CodeFree>;

Code compile(const char* pattern) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP,
                                &err, &offset, nullptr);
  if (!c) std::abort();  // the patterns are constants of this file: a bad one is a build fault
  // The interpreter tries every start position of a long run of address or
  // path characters against the whole run: a 60 KB line of "a.a.a…" took
  // seconds for one rule. Compiled to machine code the same rules answer the
  // same matches in linear time. Without JIT support the interpreter serves.
  (void)pcre2_jit_compile(c, PCRE2_JIT_COMPLETE);
  return Code(c);
}

struct Compiled {
  std::vector<Code> rules;
  Code key_like;
  Code token_value;
  Code secret_name;
};

// Compiled on first use; safe under concurrent first use; shared by all threads
// (each match brings its own match data).
const Compiled& compiled() {
  static const Compiled* c = [] {
    auto* out = new Compiled();
    for (const auto& r : kRules) out->rules.push_back(compile(r.pattern));
    out->key_like = compile(kKeyLikeName);
    out->token_value = compile(kTokenValue);
    out->secret_name = compile(kSecretName);
    return out;
  }();
  return *c;
}

// The rule's result, or nothing when PCRE2 gave up on the text (a match or
// heap limit): then the text cannot be shown to be clean.
std::optional<std::string> substitute(const pcre2_code* code, const std::string& subject, const char* replacement) {
  std::string out(subject.size() + 64, '\0');
  for (int round = 0; round < 2; ++round) {
    PCRE2_SIZE len = out.size();
    const int rc = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                                    PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, nullptr,
                                    reinterpret_cast<PCRE2_SPTR>(replacement), PCRE2_ZERO_TERMINATED,
                                    reinterpret_cast<PCRE2_UCHAR*>(out.data()), &len);
    if (rc >= 0) {
      out.resize(len);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) return std::nullopt;
    out.assign(len, '\0');
  }
  return std::nullopt;
}

bool matches(const pcre2_code* code, std::string_view subject) {
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  if (!md) return false;
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md, nullptr);
  pcre2_match_data_free(md);
  return rc >= 0;
}

bool path_char(char ch) { return ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n' && ch != '\'' && ch != '"'; }

// The user's own home folder when it lies where no rule looks (a home under
// /var, /srv or a network mount is known only at run time): the folder and
// the path below it become "~/<redacted>".
std::string without_own_home(std::string text) {
  const char* env = std::getenv("HOME");
  const std::string_view home = env ? std::string_view(env) : std::string_view();
  if (home.size() < 2 || home.front() != '/' || home.starts_with("/home/") || home.starts_with("/Users/") ||
      home == "/root" || home.starts_with("/root/"))
    return text;
  std::string_view h = home;
  while (h.size() > 1 && h.back() == '/') h.remove_suffix(1);
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = text.find(h, pos);
    if (at == std::string::npos) break;
    const std::size_t end = at + h.size();
    const bool starts_path = at == 0 || !path_char(text[at - 1]) || text[at - 1] == '=' || text[at - 1] == ':';
    const bool ends_folder = end == text.size() || text[end] == '/' || !path_char(text[end]);
    if (!starts_path || !ends_folder) {
      out.append(text, pos, end - pos);
      pos = end;
      continue;
    }
    std::size_t stop = end;
    while (stop < text.size() && path_char(text[stop])) ++stop;
    out.append(text, pos, at - pos);
    out += "~/<redacted>";
    pos = stop;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// The user's home folder as the environment names it, without trailing
// slashes; empty when it names none worth looking for.
std::string_view own_home() {
  const char* env = std::getenv("HOME");
  std::string_view h = env ? std::string_view(env) : std::string_view();
  while (h.size() > 1 && h.back() == '/') h.remove_suffix(1);
  return h.size() < 2 || h.front() != '/' ? std::string_view() : h;
}

bool folder_at(std::string_view path, std::string_view folder) {
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

// file: URLs whose path, once its %-escapes are read ("%2Fhome%2F…"), lies in
// a home folder (anyone's, the superuser's, or the user's own wherever it is):
// the whole URL goes, before the path rules see only part of it.
std::string without_home_file_urls(const std::string& text) {
  const std::string_view home = own_home();
  std::string out;
  std::size_t pos = 0;
  for (std::size_t at = 0; at + 5 <= text.size(); ++at) {
    if (!text::iequals_ascii(std::string_view(text).substr(at, 5), "file:")) continue;
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_')) continue;
    std::size_t end = at + 5;
    while (end < text.size() && path_char(text[end]) && text[end] != '<' && text[end] != '>') ++end;
    std::string path;
    for (std::size_t i = at + 5; i < end; ++i) {
      if (text[i] == '%' && i + 2 < end && text::hex_digit_value(text[i + 1]) >= 0 &&
          text::hex_digit_value(text[i + 2]) >= 0) {
        path.push_back(static_cast<char>(text::hex_digit_value(text[i + 1]) * 16 + text::hex_digit_value(text[i + 2])));
        i += 2;
      } else {
        path.push_back(text[i]);
      }
    }
    std::string_view rest = path;
    while (rest.starts_with('/')) rest.remove_prefix(1);
    if (text::iequals_ascii(rest.substr(0, 10), "localhost/")) rest.remove_prefix(9);
    while (rest.starts_with('/')) rest.remove_prefix(1);
    const std::string abs = "/" + std::string(rest);
    const bool in_home = rest.starts_with('~') || abs.starts_with("/home/") || abs.starts_with("/Users/") ||
                         folder_at(abs, "/root") || (!home.empty() && home != "/" && folder_at(abs, home));
    if (!in_home) continue;
    out.append(text, pos, at - pos);
    out += "file://~/<redacted>";
    pos = end;
    at = end - 1;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// Compatibility forms read as the letters they stand for: "ｐａｓｓｗｏｒｄ"
// (fullwidth) is "password" to every rule after this.
std::string compatibility_form(const std::string& text) {
  UErrorCode ec = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(ec);
  if (U_FAILURE(ec) || !nfkc) return text;
  const icu::UnicodeString in = icu::UnicodeString::fromUTF8(text);
  const icu::UnicodeString normal = nfkc->normalize(in, ec);
  if (U_FAILURE(ec)) return text;
  std::string out;
  normal.toUTF8String(out);
  return out;
}

}  // namespace

std::string redact(std::string_view input) {
  const auto& c = compiled();
  std::string text = without_own_home(without_home_file_urls(
      compatibility_form(text::validate_utf8(input) ? std::string(input) : text::lossy_utf8(input))));
  for (std::size_t i = 0; i < kRules.size(); ++i) {
    auto next = substitute(c.rules[i].get(), text, kRules[i].replacement);
    if (!next) return std::string(kWithheld);
    text = std::move(*next);
  }
  return text;
}

void redact_json(wire::Value& v) {
  if (v.is_string()) {
    v = wire::Value(redact(v.str()));
  } else if (v.is_array()) {
    for (auto& e : v.arr()) redact_json(e);
  } else if (v.is_object()) {
    const auto& c = compiled();
    for (auto& [name, value] : v.obj()) {
      if (value.is_string() && !value.str().empty() && matches(c.secret_name.get(), name))
        value = wire::Value("<redacted>");
      else if (value.is_string() && matches(c.key_like.get(), name) && matches(c.token_value.get(), value.str()))
        value = wire::Value("<redacted>");
      else
        redact_json(value);
      name = redact(name);
    }
  }
}

}  // namespace halm::diagnostics::bug_report
