#define PCRE2_CODE_UNIT_WIDTH 8
#include "diagnostics/redact.h"

#include <pcre2.h>

#include <array>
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
    // PEM private keys, to the END line or, when the text was cut, to its end.
    Rule{R"re(-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----(?:[\s\S]*?-----END [A-Z0-9 ]*PRIVATE KEY-----|[\s\S]*))re",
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
    Rule{R"re(Bearer\s+[A-Za-z0-9._\-]+)re", "Bearer <token>"},
    // Addresses whose "@" is written %40 (in URLs) or \u0040 (in escaped text).
    Rule{R"re((?i)\b[A-Za-z0-9._%+-]+(?:%40|\\u0040)[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)re", "<email>"},
    // JSON web tokens (header.payload.signature, the header always starting "eyJ").
    Rule{R"re(\beyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*)re", "<jwt>"},
    // Provider API keys.
    Rule{R"re(\bsk-[A-Za-z0-9_-]{16,})re", "<api-key>"},
    Rule{R"re(\bAKIA[0-9A-Z]{16}\b)re", "<api-key>"},
    // "bearer" in any letter case, and tokens with base64 characters.
    Rule{R"re((?i)\bbearer\s+[A-Za-z0-9._~+/-]+=*)re", "Bearer <token>"},
    // Authorization headers of every other scheme (Basic, Digest, a bare
    // credential): the rest of the line, where Digest keeps its parameters.
    Rule{R"re((?i)\b((?:proxy-)?authorization["']?\s*[:=]\s*["']?)(?!bearer\b)[^\s"'][^\r\n]*)re",
         "$1<redacted>"},
    // Secrets in URL query parameters.
    Rule{
        R"re((?i)([?&](?:access_token|refresh_token|id_token|token|api_key|apikey|key|secret|client_secret|password|passwd|pwd|sig|signature|code|auth|session|sessionid|jwt)=)[^&#\s'"]+)re",
        "$1<redacted>"},
    // Password values, whatever their length.
    Rule{R"re((?i)\b((?:password|passwd|passphrase|pwd)["']?\s*[:=]\s*)(?:"[^"\r\n]*"|'[^'\r\n]*'|[^\s"'&,;]+))re", "$1<redacted>"},
    // Long tokens after key-like names ("api_key=…", "token: …", "\"secret\":\"…\"").
    Rule{
        R"re((?i)\b((?:api[_-]?key|access[_-]?token|refresh[_-]?token|id[_-]?token|auth[_-]?token|client[_-]?secret|private[_-]?key|x-api-key|secret|token|password|passwd)["']?\s*[:=]\s*["']?)[A-Za-z0-9+/_.~=-]{16,})re",
        "$1<redacted>"},
};

// A member name under which a token-like value is a secret as a whole.
constexpr const char* kKeyLikeName =
    R"re((?i)^(?:api[_-]?key|access[_-]?token|refresh[_-]?token|id[_-]?token|auth[_-]?token|client[_-]?secret|private[_-]?key|x-api-key|secret|token)$)re";
constexpr const char* kTokenValue = R"re(^\s*[A-Za-z0-9+/_.~=-]{16,}\s*$)re";
// A member name whose value is a secret whatever it looks like.
constexpr const char* kSecretName = R"re((?i)^(?:password|passwd|passphrase|pwd|(?:proxy-)?authorization)$)re";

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

}  // namespace

std::string redact(std::string_view input) {
  const auto& c = compiled();
  std::string text = text::validate_utf8(input) ? std::string(input) : text::lossy_utf8(input);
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
