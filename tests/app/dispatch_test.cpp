// The dispatcher and argument readers as the page sees them: exact texts.
#include <gtest/gtest.h>

#include "app/command.h"
#include "common/wire.h"
#include "support/command_harness.h"

using namespace halm;
using namespace halm::cmd;

namespace {

using halm::testing::Answer;

// Sends the call, notes whether the dispatcher knew the name, then waits for the answer. An
// unknown name is answered as well, so waiting is fine in both cases.
Answer call(const std::string& name, const std::string& args, bool* handled = nullptr) {
  auto sent = halm::testing::send_command(halm::testing::make_call(name, args));
  if (handled) *handled = sent.handled();
  return sent.wait();
}

// Bodies that echo what the readers produced. They borrow table names whose
// real bodies live outside src/app, so they never meet the app's own.
void register_probes() {
  // Several tests need the probes and each may be run alone, so each of them calls this function.
  // The flag keeps the bodies from being registered twice in one process.
  static bool done = false;
  if (done) return;
  done = true;
  // The order of these reads decides which error is reported, since a failed read ends the body at
  // once. The separators make swapped values visible: "w|p|r|o" holds only if each key reached its
  // own variable.
  register_body("pack_effect_lookup", [](const CommandCall& c) -> Outcome {
    auto ws = HALM_TRY(arg_text(c, "wsId"));
    auto pack = HALM_TRY(arg_text(c, "packId"));
    auto owner = HALM_TRY(arg_text(c, "ownerRunId"));
    auto op = HALM_TRY(arg_text(c, "opId"));
    return reply_text(ws + "|" + pack + "|" + owner + "|" + op);
  });
  register_body("project_file_read", [](const CommandCall& c) -> Outcome {
    auto doc = HALM_TRY(arg_text(c, "docId"));
    auto file = HALM_TRY(arg_text(c, "fileId"));
    auto ext = HALM_TRY(arg_text(c, "ext"));
    return reply_text(doc + file + ext);
  });
  // The value stays unsigned from reader to reply, so 18446744073709551615, the largest 64-bit
  // number, comes back unchanged instead of turning negative.
  register_body("quorin_trace_tail", [](const CommandCall& c) -> Outcome {
    return reply_uint(HALM_TRY(arg_size(c, "limit")));
  });
  // The signed counterpart: -9223372036854775808 must pass, while 9223372036854775808 is one above
  // the maximum and is refused.
  register_body("pack_lease_renew", [](const CommandCall& c) -> Outcome {
    return reply_int(HALM_TRY(arg_i64(c, "nonce")));
  });
  // The number goes back as text to show its exact format: a JSON integer 800 is accepted as a
  // float and written "800.0".
  register_body("mcp_bridge_status", [](const CommandCall& c) -> Outcome {
    auto w = HALM_TRY(arg_f64(c, "width"));
    return reply_text(wire::format_f64(w));
  });
  // Bytes travel as a JSON array of numbers in both directions, so [0,255] returns as [0,255]. A
  // string is refused as not being a sequence, even when it looks like base64.
  register_body("project_file_write", [](const CommandCall& c) -> Outcome {
    auto b = HALM_TRY(arg_bytes(c, "bytes"));
    return reply_bytes(std::string(b.begin(), b.end()));
  });
  // An absent key and an explicit null both read as no value, and both are answered with null.
  register_body("write_secret_file", [](const CommandCall& c) -> Outcome {
    auto run = HALM_TRY(arg_opt_text(c, "run"));
    return reply_opt_text(run);
  });
  // Null for the list is allowed, but an element of the wrong type fails the whole read, and the
  // error then names the element's type rather than the list's.
  register_body("run_mcp_wasm", [](const CommandCall& c) -> Outcome {
    auto caps = HALM_TRY(arg_opt_text_list(c, "caps"));
    return caps ? reply_text_list(*caps) : reply_null();
  });
  // Here null is a value like any other and is echoed, while a missing key is still an error. This
  // is the difference from the optional readers.
  register_body("mcp_bridge_result", [](const CommandCall& c) -> Outcome {
    auto v = HALM_TRY(arg_json(c, "result"));
    return wire::write_compact(v);
  });
  register_body("run_get", [](const CommandCall& c) -> Outcome {
    return reply_text(HALM_TRY(arg_text(c, "runId")));
  });
  // Optional does not mean lenient: null passes, but 65536 is out of range for a u16 and is
  // refused rather than wrapped to 0.
  register_body("oauth_bind_listener", [](const CommandCall& c) -> Outcome {
    auto port = HALM_TRY(arg_opt_u16(c, "port"));
    return port ? reply_uint(*port) : reply_null();
  });
  register_body("imap_fetch", [](const CommandCall& c) -> Outcome {
    return reply_uint(HALM_TRY(arg_u32(c, "count")));
  });
  // The reply adapter: a value through its writer, an error of any kind as its text.
  register_body("notes_delete", [](const CommandCall& c) -> Outcome {
    // The id picks the case: 1 an error object, 2 a plain string error, 3 a success whose value is
    // dropped, and other ids a success that is written out.
    auto id = HALM_TRY(arg_i64(c, "id"));
    // An error type with nothing but `message()`, which is all the adapter may rely on to get its
    // text.
    struct Typed {
      std::string message() const { return "typed failure"; }
    };
    if (id == 1) return answer(std::expected<std::int64_t, Typed>(std::unexpect, Typed{}), reply_int);
    if (id == 2) return answer_null(std::expected<void, std::string>(std::unexpect, "plain failure"));
    // The 7 must not appear in the reply: `answer_null` writes null for a success of any value
    // type.
    if (id == 3) return answer_null(std::expected<int, std::string>(7));
    // An ordinary success passes through the writer, so id 21 is answered with 42.
    return answer(std::expected<std::int64_t, std::string>(id * 2), reply_int);
  });
  register_body("intent_journal_clear_if_unchanged", [](const CommandCall&) -> Outcome { return reply_null(); });
  register_body("storage_info", [](const CommandCall&) -> Outcome {
    return std::unexpected(std::string("storage: not initialised — call init_storage() first"));
  });
}

}  // namespace

// Near misses in case, trailing space and length must not find a command. The lengths 6 and 34 lie
// just outside the range of the names, where a lookup that relies on length would go wrong.
TEST(Dispatch, NamesMatchExactly) {
  register_probes();
  struct Case {
    std::string name;
    bool handled;
  } cases[] = {
      {"run_get", true},
      {"Run_get", false},
      {"run_get ", false},
      {"run_ge", false},
      {"abcdef", false},                              // 6 characters
      {std::string(34, 'a'), false},                  // 34 characters
      {"intent_journal_clear_if_unchanged", true},   // 33, the longest
      {"not_a_command", false},
  };
  for (const auto& c : cases) {
    bool handled = false;
    // The arguments satisfy `run_get`; for the other names they do not matter, because the name is
    // looked up first.
    auto a = call(c.name, R"({"runId":"r1"})", &handled);
    EXPECT_EQ(handled, c.handled) << c.name;
    if (!c.handled) {
      EXPECT_EQ(a.text, "Command " + c.name + " not found");
    }
  }
}

TEST(Dispatch, TableHasEveryCommandOnce) {
  auto t = command_table();
  // Both totals are pinned, so adding or removing a command, or moving one between sync and async,
  // has to be matched by a change here.
  ASSERT_EQ(t.size(), 323u);
  std::size_t sync = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i].mode == Mode::Sync) ++sync;
    for (char ch : t[i].name) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || ch == '_') << t[i].name;
    if (i) {
      EXPECT_NE(t[i - 1].name, t[i].name);
    }
  }
  EXPECT_EQ(sync, 54u);
  // The modes named here matter to the user interface: a slow command marked as sync would block
  // the thread that dispatches it.
  EXPECT_EQ(find_command("run_get")->mode, Mode::Async);
  // A WebAssembly run may spend seconds of fuel: it must not hold the UI thread.
  EXPECT_EQ(find_command("run_mcp_wasm")->mode, Mode::Async);
  // A page's HTTP stream lasts as long as its peer keeps sending.
  EXPECT_EQ(find_command("proxy_http_stream")->mode, Mode::Async);
  EXPECT_EQ(find_command("pack_commit")->mode, Mode::Sync);
}

TEST(Dispatch, ArgumentTexts) {
  register_probes();
  // Each row is one call and its complete answer. Success rows hold JSON, so text appears in
  // quotes, while error rows hold the bare message.
  struct Case {
    std::string cmd, args;
    bool ok;
    std::string answer;  // exact, or a prefix when it ends with '*'
  } cases[] = {
      {"pack_effect_lookup", R"({"packId":"p","opId":"o"})", false,
       "invalid args `wsId` for command `pack_effect_lookup`: command pack_effect_lookup missing required key wsId"},
      {"pack_effect_lookup", R"({"wsId":"w","packId":"p","ownerRunId":"r","opId":"o","extra":1})", true, R"("w|p|r|o")"},
      {"pack_effect_lookup", R"(["w","p","r","o"])", false,
       "invalid args `wsId` for command `pack_effect_lookup`: command pack_effect_lookup missing required key wsId"},
      // Only the first bad argument in reading order is reported.
      {"pack_effect_lookup", R"({"wsId":1,"packId":2})", false,
       "invalid args `wsId` for command `pack_effect_lookup`: invalid type: integer `1`, expected a string"},
      {"project_file_read", R"({"docId":"d","fileId":"f","ext":5})", false,
       "invalid args `ext` for command `project_file_read`: invalid type: integer `5`, expected a string"},
      {"project_file_read", R"({"docId":"d","fileId":"f","ext":null})", false,
       "invalid args `ext` for command `project_file_read`: invalid type: null, expected a string"},
      {"quorin_trace_tail", R"({"limit":-1})", false,
       "invalid args `limit` for command `quorin_trace_tail`: invalid value: integer `-1`, expected*"},
      {"quorin_trace_tail", R"({"limit":2.5})", false,
       "invalid args `limit` for command `quorin_trace_tail`: invalid type: floating point `2.5`, expected*"},
      {"quorin_trace_tail", R"({"limit":18446744073709551615})", true, "18446744073709551615"},
      {"pack_lease_renew", R"({"nonce":9223372036854775808})", false,
       "invalid args `nonce` for command `pack_lease_renew`: invalid value: integer `9223372036854775808`, expected*"},
      {"pack_lease_renew", R"({"nonce":-9223372036854775808})", true, "-9223372036854775808"},
      {"mcp_bridge_status", R"({"width":800})", true, R"("800.0")"},
      {"project_file_write", R"({"bytes":[0,255]})", true, "[0,255]"},
      {"project_file_write", R"({"bytes":[1,256]})", false,
       "invalid args `bytes` for command `project_file_write`: invalid value: integer `256`, expected*"},
      {"project_file_write", R"({"bytes":"AA=="})", false,
       "invalid args `bytes` for command `project_file_write`: invalid type: string \"AA==\", expected a sequence"},
      {"write_secret_file", R"({})", true, "null"},
      {"write_secret_file", R"({"run":null})", true, "null"},
      {"write_secret_file", R"({"run":"r7"})", true, R"("r7")"},
      {"run_mcp_wasm", R"({"caps":null})", true, "null"},
      {"run_mcp_wasm", R"({"caps":["a","b"]})", true, R"(["a","b"])"},
      {"run_mcp_wasm", R"({"caps":5})", false,
       "invalid args `caps` for command `run_mcp_wasm`: invalid type: integer `5`, expected a sequence"},
      {"run_mcp_wasm", R"({"caps":["a",true]})", false,
       "invalid args `caps` for command `run_mcp_wasm`: invalid type: boolean `true`, expected a string"},
      {"mcp_bridge_result", R"({"result":null})", true, "null"},
      {"mcp_bridge_result", R"({})", false,
       "invalid args `result` for command `mcp_bridge_result`: command mcp_bridge_result missing required key result"},
      {"oauth_bind_listener", R"({"port":65535})", true, "65535"},
      {"oauth_bind_listener", R"({"port":null})", true, "null"},
      {"oauth_bind_listener", R"({"port":65536})", false,
       "invalid args `port` for command `oauth_bind_listener`: invalid value: integer `65536`, expected u16"},
      {"imap_fetch", R"({"count":4294967295})", true, "4294967295"},
      {"imap_fetch", R"({"count":4294967296})", false,
       "invalid args `count` for command `imap_fetch`: invalid value: integer `4294967296`, expected u32"},
      {"imap_fetch", R"({"count":-1})", false,
       "invalid args `count` for command `imap_fetch`: invalid value: integer `-1`, expected u32"},
      {"imap_fetch", R"({"count":"1"})", false,
       "invalid args `count` for command `imap_fetch`: invalid type: string \"1\", expected u32"},
      {"notes_delete", R"({"id":1})", false, "typed failure"},
      {"notes_delete", R"({"id":2})", false, "plain failure"},
      {"notes_delete", R"({"id":3})", true, "null"},
      {"notes_delete", R"({"id":21})", true, "42"},
      // A body's own error passes through unchanged.
      {"storage_info", R"({})", false, "storage: not initialised — call init_storage() first"},
  };
  for (const auto& c : cases) {
    auto a = call(c.cmd, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.cmd << " " << c.args << " -> " << a.text;
    // A trailing '*' marks a prefix. It is cut from the expected text, and the answer is cut to
    // the same length before comparing, so what follows "expected" in such rows is left open.
    if (!c.answer.empty() && c.answer.back() == '*') {
      EXPECT_EQ(a.text.substr(0, c.answer.size() - 1), c.answer.substr(0, c.answer.size() - 1)) << c.args;
    } else {
      EXPECT_EQ(a.text, c.answer) << c.args;
    }
  }
}

TEST(Dispatch, BytesPayloadIsRefusedAtTheFirstArgument) {
  register_probes();
  // The call is built with JSON arguments first and then given a bytes payload, which has no keys
  // to look up. The first reader must say so instead of reporting a missing key.
  CommandCall c = halm::testing::make_call("run_get", "{}");
  c.args = Bytes{{1, 2, 3}};
  auto a = halm::testing::call_command(std::move(c));
  ASSERT_TRUE(a.handled);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text,
            "invalid args `runId` for command `run_get`: command run_get expected a value for key runId but the IPC "
            "call used a bytes payload");
}

TEST(Dispatch, SyncCommandsAnswerBeforeDispatchReturns) {
  register_probes();
  auto sent = halm::testing::send_command(halm::testing::make_call("mcp_bridge_status", R"({"width":1.5})"));
  ASSERT_TRUE(sent.handled());
  // This has to be checked before `wait()`, which would also succeed for an answer that came later
  // and so would hide a command that is no longer synchronous.
  ASSERT_TRUE(sent.answered());
  EXPECT_EQ(sent.wait().text, R"("1.5")");
}

TEST(Dispatch, ThrowingBodyStillAnswers) {
  // The exception must not escape the dispatcher. It becomes an error answer that carries the
  // exception's text, so the page is not left waiting.
  register_body("journal_recent", [](const CommandCall&) -> Outcome { throw std::runtime_error("boom"); });
  auto a = call("journal_recent", "{}");
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.text.find("boom"), std::string::npos);
}

TEST(Replies, JsonStringEscapes) {
  // Quote, backslash and control characters are escaped, but the slash and 0x7f go out as they
  // are, since JSON does not require escaping them.
  EXPECT_EQ(reply_text("q\"b\\n\n\x01/\x7f"), "\"q\\\"b\\\\n\\n\\u0001/\x7f\"");
  EXPECT_EQ(reply_opt_text(std::nullopt), "null");
  // The explicit length is needed: the first byte is NUL, and a string built from the literal
  // alone would end there and be empty.
  EXPECT_EQ(reply_bytes(std::string("\x00\xff", 2)), "[0,255]");
  EXPECT_EQ(reply_text_list({}), "[]");
}
