// The pooled IMAP session procedure and the client against the scripted TLS
// stub: reuse, retries, refusals, certificate checks, time-outs and the
// answers a real server will not give on demand.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "app/hostlog.h"
#include "app/network.h"
#include "common/base64.h"
#include "email/imap_ops.h"
#include "email/imap_stub.h"
#include "email/test_certs.h"
#include "mime/reader.h"

namespace halm::email {
namespace {

using test::ImapStub;
using test::StubCmd;
using test::StubConn;

// Fixture for the tests of this file. Before each test it has the test certificates trusted,
// resets the network mode and sets short time-outs. A test then starts its own scripted stub,
// calls the client against it and reads back the stub's trace, where "2:NOOP" means a NOOP on the
// second connection. The limits come from a fresh ImapTimeouts each time, so a test may shrink one
// without putting it back.
struct Session : ::testing::Test {
  test::TestCerts certs;
  void SetUp() override {
    certs.trust();
    network::reset_network_mode_for_tests();
    ImapTimeouts t;
    t.net.connect = std::chrono::milliseconds(5000);
    // Error texts expected further down name this limit as "2 s", so a change here has to be made
    // there too.
    t.net.io = std::chrono::milliseconds(2000);
    // Kept well below the read limit, so a pooled session that has gone quiet is given up after
    // 300 ms and not after 2 s.
    t.reuse_noop = std::chrono::milliseconds(300);
    set_imap_timeouts(t);
  }
  // Without this reset a mode such as "offline" would outlive the test that set it.
  void TearDown() override { network::reset_network_mode_for_tests(); }

  // Each test logs in as its own user, so pool entries never meet.
  ImapConnArgs args(const ImapStub& stub, const std::string& user, const std::string& host = "localhost") {
    ImapConnArgs a;
    a.host = host;
    a.port = stub.port();
    a.user = user;
    // The stub accepts this password until a test calls set_password.
    a.pass = "secret";
    return a;
  }
  // Builds the same key from host, port and login that the pool counts by, so a test can ask how
  // many sessions its own user left there.
  std::string key(const ImapConnArgs& a) { return pool_key(a.host, a.port, login_of(a)); }
};

std::string message(const std::string& subject, const std::string& body) {
  return "From: Ann <ann@example.com>\r\nTo: bob@example.com\r\nSubject: " + subject + "\r\n\r\n" + body + "\r\n";
}

// Nested deeper than the MIME parser takes: a message it refuses.
std::string too_deep() {
  std::string head, tail;
  // Each round opens one more multipart inside the last. The closing lines go in front of the
  // tail, so the innermost boundary closes first: after two rounds the tail closes b1, then b0.
  for (int i = 0; i < 102; ++i) {
    const std::string b = "b" + std::to_string(i);
    head += "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n";
    tail = "\r\n--" + b + "--\r\n" + tail;
  }
  return head + "Content-Type: text/plain\r\n\r\nx" + tail;
}

// Writes bytes as an IMAP literal: the byte count in braces, CRLF, then the bytes themselves. "b2"
// becomes {2}, CRLF, b2. The count is what ends a literal, so the content may hold quotes and line
// breaks unescaped.
std::string literal(const std::string& bytes) { return "{" + std::to_string(bytes.size()) + "}\r\n" + bytes; }

TEST_F(Session, OfflineOpensNothingAndTheLoginTestStillConnects) {
  ImapStub stub(certs.server_crt, certs.server_key);
  auto a = args(stub, "offline");
  network::set_network_mode("offline");
  const std::string offline(kOfflineFetch);
  EXPECT_EQ(imap_fetch(a, "INBOX", 0, 10).error(), offline);
  EXPECT_EQ(imap_search(a, "INBOX", "x", std::nullopt, std::nullopt, std::nullopt).error(), offline);
  EXPECT_EQ(get_thread(a, "INBOX", "1").error(), offline);
  EXPECT_EQ(get_message(a, "INBOX", "1").error(), offline);
  EXPECT_EQ(list_folders(a).error(), offline);
  EXPECT_EQ(mark_read(a, "INBOX", "1").error(), offline);
  // The six refusals above come before a connection is opened, not after a failed one.
  EXPECT_EQ(stub.connections(), 0);
  EXPECT_EQ(test_login(a).value_or("<err>"), "ok");
  // The login test runs in spite of the mode and ends its session itself, which is why a LOGOUT
  // shows here and not after the pooled calls.
  EXPECT_EQ(stub.trace(), "1:LOGIN 1:NOOP 1:LOGOUT");
  // This mode still lets mail through; only "offline" is shown to refuse it.
  network::set_network_mode("llm-local");
  EXPECT_EQ(mark_read(a, "INBOX", "1").value_or("<err>"), "ok");
}

TEST_F(Session, ReuseCostsOneNoopAndNoSelect) {
  ImapStub stub(certs.server_crt, certs.server_key);
  auto a = args(stub, "reuse");
  ASSERT_EQ(mark_read(a, "INBOX", "5").value_or("<err>"), "ok");
  ASSERT_EQ(mark_read(a, "INBOX", "6").value_or("<err>"), "ok");
  // The first call pays for LOGIN, NOOP, SELECT and the store. The second adds just a NOOP, to see
  // that the session still answers, and its own store, because INBOX is still the selected folder.
  EXPECT_EQ(stub.trace(), "1:LOGIN 1:NOOP 1:SELECT 1:UID STORE 1:NOOP 1:UID STORE");
  EXPECT_EQ(stub.commands().back().args, "6 +FLAGS (\\Seen)");
  EXPECT_EQ(pooled_session_count(key(a)), 1u);
  // Another folder selects again; the login test never touches the pool.
  ASSERT_EQ(mark_read(a, "Archive", "7").value_or("<err>"), "ok");
  EXPECT_EQ(stub.connections(), 1);
  // The last command is the store, so the one before it must be the SELECT for the new folder.
  EXPECT_EQ(stub.commands().at(stub.commands().size() - 2).args, "\"Archive\"");
}

TEST_F(Session, AnotherSecretLogsInAnew) {
  ImapStub stub(certs.server_crt, certs.server_key);
  auto a = args(stub, "rekey");
  ASSERT_TRUE(mark_read(a, "INBOX", "1").has_value());
  a.pass = "changed";
  // The stub has to accept the new password, or the second call would fail whether or not the
  // client logged in again.
  stub.set_password("changed");
  ASSERT_EQ(mark_read(a, "INBOX", "1").value_or("<err>"), "ok");
  EXPECT_EQ(stub.connections(), 2);
  a.pass = "stale";  // the pooled session logged in with "changed": not reused for this one
  // The refusal is the proof: had the pooled session been handed out, no LOGIN would have been
  // sent and the call would have returned "ok".
  EXPECT_EQ(mark_read(a, "INBOX", "1").error(), "IMAP login: server answered NO: [AUTHENTICATIONFAILED] Authentication failed.");
}

TEST_F(Session, AWorkFailureGetsLogoutAndOneRetryAndTheSecondErrorIsTheAnswer) {
  ImapStub stub(certs.server_crt, certs.server_key);
  // A handler that returns true has dealt with the command; false leaves it to the stub's built-in
  // answer. Putting the connection's index into the refusal lets the test tell which attempt's
  // error reaches the caller.
  stub.set_handler([](StubConn& c, const StubCmd& cmd) {
    if (cmd.verb != "SELECT") return false;
    c.send(cmd.tag + " NO Mailbox doesn't exist (connection " + std::to_string(c.index()) + ")\r\n");
    return true;
  });
  auto a = args(stub, "retry");
  EXPECT_EQ(get_message(a, "Nope", "1").error(), "IMAP select: server answered NO: Mailbox doesn't exist (connection 2)");
  // Both attempts run in full on a connection of their own, and each failed session is closed with
  // LOGOUT before the call goes on.
  EXPECT_EQ(stub.trace(), "1:LOGIN 1:NOOP 1:SELECT 1:LOGOUT 2:LOGIN 2:NOOP 2:SELECT 2:LOGOUT");
  // A session whose work failed is not put back, even though its login was good.
  EXPECT_EQ(pooled_session_count(key(a)), 0u);
}

TEST_F(Session, ALoginFailureIsNotRetriedAndNeverShowsTheCredentials) {
  ImapStub stub(certs.server_crt, certs.server_key);
  auto a = args(stub, "wrongpass");
  a.pass = "hunter2-not-it";
  auto r = mark_read(a, "INBOX", "1");
  // The error gives the step and the server's own words, so the password that was sent does not
  // appear in it.
  EXPECT_EQ(r.error(), "IMAP login: server answered NO: [AUTHENTICATIONFAILED] Authentication failed.");
  EXPECT_EQ(stub.trace(), "1:LOGIN");
  // test_login names the step without the "IMAP " prefix that the mailbox calls put in front.
  EXPECT_EQ(test_login(a).error(), "login: server answered NO: [AUTHENTICATIONFAILED] Authentication failed.");
  EXPECT_EQ(stub.trace(), "1:LOGIN 2:LOGIN");  // no LOGOUT after a refused login

  // A server that echoes a line it found bad: the error carries its text, never our line.
  stub.set_handler([](StubConn& c, const StubCmd& cmd) {
    if (cmd.verb != "LOGIN") return false;
    // The stub's text holds no password. If "hunter2" turned up in the error, it could only have
    // come from the client's own copy of the command.
    c.send(cmd.tag + " BAD Error in IMAP command LOGIN: Invalid arguments.\r\n");
    return true;
  });
  auto bad = mark_read(a, "INBOX", "1");
  EXPECT_EQ(bad.error().find("hunter2"), std::string::npos);
}

TEST_F(Session, EightBitCredentialsAndFoldersGoAsLiteralsAndLineBreaksAreRefused) {
  ImapStub stub(certs.server_crt, certs.server_key);
  stub.set_password("pässwörd");
  auto a = args(stub, "jörg");
  a.pass = "pässwörd";
  ASSERT_EQ(mark_read(a, "Entwürfe", "3").value_or("<err>"), "ok");
  auto cmds = stub.commands();
  // Index 0 is the LOGIN and index 2 the SELECT, with the NOOP of the new session between them.
  // Both credentials hold bytes outside ASCII, so both travel as literals and not as quoted
  // strings.
  EXPECT_EQ(cmds[0].literals, (std::vector<std::string>{"jörg", "pässwörd"}));
  EXPECT_EQ(cmds[2].literals, std::vector<std::string>{"Entwürfe"});
  ASSERT_EQ(mark_read(a, "Say \"hi\" \\o/", "3").value_or("<err>"), "ok");
  // The same session goes on with a NOOP at index 4 and this SELECT at index 5. A folder name in
  // plain ASCII is sent quoted, with a backslash put before each quote and each backslash.
  EXPECT_EQ(stub.commands().at(5).args, R"("Say \"hi\" \\o/")");

  // The next two users log in with the fixture's password. The second must get past LOGIN, or its
  // folder name would never be looked at.
  stub.set_password("secret");
  auto b = args(stub, "crlf");
  // Sent as it stands, this password would end the LOGIN line and have the server read the rest as
  // a second command.
  b.pass = "secret\r\nA1 DELETE INBOX";
  EXPECT_EQ(mark_read(b, "INBOX", "1").error(), "IMAP login: password: a CR, LF or NUL byte cannot be sent");
  EXPECT_EQ(mark_read(args(stub, "crlf2"), "INBOX\r\nX DELETE INBOX", "1").error(),
            "IMAP select: folder name: a CR, LF or NUL byte cannot be sent");
  // Looks through what the stub received on its connections: neither the password's nor the folder
  // name's second line arrived as a command.
  for (const auto& c : stub.commands()) EXPECT_NE(c.verb, "DELETE");
}

TEST_F(Session, UidSetsAreCheckedBeforeAnySession) {
  ImapStub stub(certs.server_crt, certs.server_key);
  auto a = args(stub, "uids");
  // Calls that act on one message take one positive number. A range, zero and a list are each
  // turned down, so mark_read cannot flag a whole folder by way of "1:*".
  EXPECT_EQ(mark_read(a, "INBOX", "1:*").error(), "IMAP store: invalid UID (one message number expected)");
  EXPECT_EQ(mark_read(a, "INBOX", "0").error(), "IMAP store: invalid UID (one message number expected)");
  EXPECT_EQ(get_thread(a, "INBOX", "4,5").error(), "IMAP fetch envelope: invalid UID (one message number expected)");
  // get_message takes a UID set, so its check is wider and its error differs, but a blank or a
  // line break still fails it.
  EXPECT_EQ(get_message(a, "INBOX", "1 2").error(), "IMAP uid_fetch: invalid UID set");
  EXPECT_EQ(get_message(a, "INBOX", "1\r\nA DELETE x").error(), "IMAP uid_fetch: invalid UID set");
  // An empty set names no message, so the answer is that nothing was found and not that the set is
  // malformed.
  EXPECT_EQ(get_message(a, "INBOX", "").error(), "Message not found");
  // The last argument sends the query as raw IMAP. A line ending in {5} announces a literal, so
  // the server would take the bytes that follow as part of the query and the client and server
  // would lose step.
  EXPECT_EQ(imap_search(a, "INBOX", "TEXT {5}", std::nullopt, std::nullopt, true).error(),
            "IMAP search (TEXT {5}): a raw query may not end in a literal announcement");
  // The announcement has other spellings: "~" marks a binary literal, and "+" one that is sent
  // without waiting for the server. Both have to be recognised at the end of the query.
  EXPECT_EQ(imap_search(a, "INBOX", "OR A ~{12+}", std::nullopt, std::nullopt, true).error(),
            "IMAP search (OR A ~{12+}): a raw query may not end in a literal announcement");
  // Covers the whole test: each of the bad inputs was stopped without a connection.
  EXPECT_EQ(stub.connections(), 0);
}

TEST_F(Session, TwoConcurrentCallsLeaveOnePooledSession) {
  ImapStub stub(certs.server_crt, certs.server_key);
  stub.set_handler([](StubConn& c, const StubCmd& cmd) {
    if (cmd.verb != "SELECT") return false;
    // Holds the first call inside its work long enough for the second to start. With no idle
    // session in the pool, the second has to open a connection of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c.send("* 0 EXISTS\r\n" + cmd.tag + " OK selected\r\n");
    return true;
  });
  auto a = args(stub, "concurrent");
  std::expected<std::string, std::string> r1, r2;
  std::thread t1([&] { r1 = mark_read(a, "INBOX", "1"); });
  std::thread t2([&] { r2 = mark_read(a, "INBOX", "2"); });
  t1.join();
  t2.join();
  EXPECT_EQ(r1.value_or("<err>"), "ok");
  EXPECT_EQ(r2.value_or("<err>"), "ok");
  EXPECT_EQ(stub.connections(), 2);
  // Both sessions finished well, but the pool keeps one for this key, so a burst of calls does not
  // leave a pile of open connections.
  EXPECT_EQ(pooled_session_count(key(a)), 1u);
  ASSERT_TRUE(mark_read(a, "INBOX", "3").has_value());
  // The third call is served by the session that was kept.
  EXPECT_EQ(stub.connections(), 2);
}

TEST_F(Session, ADroppedPooledConnectionIsReplaced) {
  ImapStub stub(certs.server_crt, certs.server_key);
  stub.set_handler([](StubConn& c, const StubCmd& cmd) {
    // Limited to the first connection, so the replacement is answered by the stub's normal rules.
    if (cmd.verb != "UID STORE" || c.index() != 1) return false;
    // The OK goes out before the drop, so the first call succeeds and its session is pooled as a
    // good one.
    c.send(cmd.tag + " OK stored\r\n");
    c.drop();  // the server goes away while the session rests in the pool
    return true;
  });
  auto a = args(stub, "dropped");
  ASSERT_EQ(mark_read(a, "INBOX", "1").value_or("<err>"), "ok");
  // Gives the close time to reach the client, so that the next call meets a dead connection and
  // not one that is just closing.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(mark_read(a, "INBOX", "2").value_or("<err>"), "ok");
  EXPECT_EQ(stub.connections(), 2);
  // Connection 1 shows no second NOOP because the stub had stopped reading it. The new session
  // starts from nothing, so it selects the folder again.
  EXPECT_EQ(stub.trace(), "1:LOGIN 1:NOOP 1:SELECT 1:UID STORE 2:LOGIN 2:NOOP 2:SELECT 2:UID STORE");
}

TEST_F(Session, SilenceTimesOut) {
  ImapStub stub(certs.server_crt, certs.server_key);
  int noops = 0;
  // Returning true without sending anything leaves the command unanswered. NOOP 1 belongs to the
  // first login and is answered, NOOP 2 is the check on the pooled session and is swallowed, and
  // NOOP 3, on the new session, is answered again. The && keeps other verbs out of the count.
  stub.set_handler([&](StubConn&, const StubCmd& cmd) { return cmd.verb == "NOOP" && ++noops == 2; });
  auto a = args(stub, "silent");
  ASSERT_TRUE(mark_read(a, "INBOX", "1").has_value());
  // The pooled session's NOOP goes unanswered: after its short limit a new session serves.
  ASSERT_EQ(mark_read(a, "INBOX", "2").value_or("<err>"), "ok");
  EXPECT_EQ(stub.connections(), 2);

  ImapStub mute(certs.server_crt, certs.server_key);
  mute.silent_greeting(true);
  // The limit covers the wait for the greeting as well, before any command is sent. The 2 s is the
  // fixture's read limit.
  EXPECT_EQ(test_login(args(mute, "mute")).error(), "connect: read timed out after 2 s");
  EXPECT_EQ(list_folders(args(mute, "mute")).error(), "IMAP connect: read timed out after 2 s");
}

TEST_F(Session, CertificatesAreVerifiedByNameAndAddress) {
  {
    ImapStub stub(certs.server_crt, certs.server_key);
    // One certificate has to pass for the address and for the name, since a user may enter either
    // as the host.
    EXPECT_EQ(test_login(args(stub, "ip", "127.0.0.1")).value_or("<err>"), "ok");
    EXPECT_EQ(test_login(args(stub, "name", "localhost")).value_or("<err>"), "ok");
    // SNI carries host names only: an address literal sends none.
    EXPECT_EQ(stub.server_names(), (std::vector<std::string>{"", "localhost"}));
  }
  {
    // This certificate fails on its name and not on its issuer. The two errors show that a host
    // name and an address are each compared by their own rule.
    ImapStub wrong(certs.wrong_crt, certs.wrong_key);
    auto r = list_folders(args(wrong, "wrongname"));
    EXPECT_EQ(r.error(), "IMAP connect: certificate verify failed: hostname mismatch");
    EXPECT_EQ(test_login(args(wrong, "wrongip", "127.0.0.1")).error(),
              "connect: certificate verify failed: IP address mismatch");
    // An empty trace means that no LOGIN was sent: the credentials stay with the client when the
    // certificate is refused.
    EXPECT_EQ(wrong.trace(), "");
  }
  {
    // Here the issuer is the one thing at fault: the host is "localhost", as in the passing case
    // above.
    ImapStub foreign(certs.foreign_crt, certs.foreign_key);
    EXPECT_EQ(test_login(args(foreign, "foreign")).error(),
              "connect: certificate verify failed: unable to get local issuer certificate");
    EXPECT_EQ(foreign.trace(), "");
  }
}

TEST_F(Session, XOAuth2AnswersASecondChallengeWithAnEmptyLineAndFailsOnAThird) {
  ImapStub stub(certs.server_crt, certs.server_key);
  std::vector<std::string> answers;
  int challenges_to_send = 2;
  // Plays the server's half of AUTHENTICATE: it sends as many challenges as the test asks for,
  // keeps each answer, and then refuses. The captured variables let the second half of the test
  // reuse it with three challenges.
  stub.set_handler([&](StubConn& c, const StubCmd& cmd) {
    if (cmd.verb != "AUTHENTICATE") return false;
    for (int i = 0; i < challenges_to_send; ++i) {
      c.send(i == 0 ? "+ \r\n" : "+ eyJzdGF0dXMiOiI0MDEifQ==\r\n");
      std::string line;
      // A failed read means the client hung up instead of answering, which is how the run with
      // three challenges ends.
      if (!c.read_line(line)) return true;
      answers.push_back(line);
    }
    c.send(cmd.tag + " NO [AUTHENTICATIONFAILED] Authentication failed.\r\n");
    return true;
  });
  auto a = args(stub, "oauth");
  a.authType = "xoauth2";
  a.accessToken = "tok";
  EXPECT_EQ(mark_read(a, "INBOX", "1").error(), "IMAP XOAUTH2 auth: server answered NO: [AUTHENTICATIONFAILED] Authentication failed.");
  // Two answers also show that there was one attempt: a retry of the refused login would have left
  // four.
  ASSERT_EQ(answers.size(), 2u);
  // The first answer carries user and token, parted by 0x01 bytes. The literal is split after \x01
  // because a hex escape takes every hex digit that follows, so "\x01a" would be read as the
  // single byte 0x1a.
  EXPECT_EQ(base64::decode(answers[0]).value_or(""), std::string("user=oauth\x01" "auth=Bearer tok\x01\x01"));
  EXPECT_EQ(answers[1], "");

  answers.clear();
  challenges_to_send = 3;
  EXPECT_EQ(test_login(a).error(), "XOAUTH2: server kept asking after the token was refused");
  // The token and the empty line were sent; the third challenge got no answer.
  EXPECT_EQ(answers.size(), 2u);

  // The same user with LOGIN is another pool entry; "XOAUTH2" in capitals is LOGIN.
  auto l = args(stub, "oauth");
  l.authType = "XOAUTH2";
  EXPECT_NE(key(l), key(a));
  // Back to the stub's built-in answers, so that the plain LOGIN below can succeed.
  stub.set_handler(nullptr);
  EXPECT_EQ(mark_read(l, "INBOX", "1").value_or("<err>"), "ok");
}

TEST_F(Session, AHugeLiteralIsRefusedAndTheAttemptRetried) {
  ImapStub stub(certs.server_crt, certs.server_key);
  // Puts messages in the folder, so that the client has a range to fetch.
  stub.set_exists(3);
  stub.set_handler([](StubConn& c, const StubCmd& cmd) {
    if (cmd.verb != "FETCH") return false;
    // Announces the literal and sends none of it. The refusal has to come from the number alone; a
    // client that waited for the bytes would report a read time-out instead.
    c.send("* 1 FETCH (UID 1 BODY[TEXT]<0> {99999999999}\r\n");
    return true;
  });
  auto a = args(stub, "huge");
  EXPECT_EQ(imap_fetch(a, "INBOX", 0, 3).error(),
            "IMAP fetch: server announced a literal of 99999999999 bytes, over the limit of 134217728");
  // The refusal counts as a failure of the work, so one retry on a new connection follows before
  // the error is returned.
  EXPECT_EQ(stub.connections(), 2);
}

// A hostile server's answer to one FETCH, in the shapes that once grew
// without bound: every kind counts against one budget per command, and the
// session past it is dropped, not pooled.
TEST_F(Session, OneCommandBuffersAtMostItsBudgetInAll) {
  // Starts from the fixture's limits and lowers just the byte budget, to 1048576.
  ImapTimeouts t = imap_timeouts();
  t.command.bytes = 1u << 20;
  set_imap_timeouts(t);
  // One chunk fits the budget, and so do three with their 900000 bytes. Five make 1500000 and go
  // over, so the cases built from it fail only if the client adds the chunks up.
  const std::string chunk(300000, 'x');
  const struct {
    const char* name;
    std::function<void(StubConn&)> flood;
  } cases[] = {
      {"literals in one response",
       [&](StubConn& c) {
         std::string r = "* 1 FETCH (UID 1 BODY[1] " + literal(chunk);
         // All five literals belong to one response, so the sum has to be kept while the response
         // is still being read.
         for (int i = 2; i <= 5; ++i) r += " BODY[" + std::to_string(i) + "] " + literal(chunk);
         c.send(r + ")\r\n");
       }},
      {"unsolicited literals",
       [&](StubConn& c) {
         for (int i = 0; i < 5; ++i) c.send("* 1 FETCH (FLAGS () X-NOISE " + literal(chunk) + ")\r\n");
       }},
      {"long unsolicited lines",
       [&](StubConn& c) {
         for (int i = 0; i < 5; ++i) c.send("* OK " + chunk + "\r\n");
       }},
      {"many short lines",
       [&](StubConn& c) {
         std::string burst;
         // These lines are 12 bytes each, 240000 in all, which is far below the budget. The case
         // passes only if a buffered line is charged for more than its text: over 52 bytes on
         // average for 20000 lines to pass 1048576.
         for (int i = 0; i < 20000; ++i) burst += "* 3 EXISTS\r\n";
         c.send(burst);
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ImapStub stub(certs.server_crt, certs.server_key);
    stub.set_exists(3);
    stub.set_handler([&](StubConn& c, const StubCmd& cmd) {
      if (cmd.verb != "FETCH") return false;
      k.flood(c);
      // Completes the command properly, so a client that kept no count would see a successful
      // fetch.
      c.send(cmd.tag + " OK done\r\n");
      return true;
    });
    auto a = args(stub, std::string("flood-") + k.name);
    EXPECT_EQ(imap_fetch(a, "INBOX", 0, 3).error(),
              "IMAP fetch: the server sent more than 1048576 bytes in answer to one command");
    EXPECT_EQ(stub.connections(), 2);  // dropped and tried once more on a new session
    EXPECT_EQ(pooled_session_count(key(a)), 0u);
  }
  // An answer within the budget is read as before.
  ImapStub stub(certs.server_crt, certs.server_key);
  stub.set_exists(1);
  stub.set_handler([&](StubConn& c, const StubCmd& cmd) {
    if (cmd.verb != "FETCH") return false;
    // About 600000 bytes in one literal, more than half the budget, must still pass at the first
    // attempt.
    c.send("* 1 FETCH (UID 7 BODY[] " + literal(message("big", std::string(600000, 'y'))) + ")\r\n");
    c.send(cmd.tag + " OK done\r\n");
    return true;
  });
  auto a = args(stub, "flood-within");
  EXPECT_TRUE(imap_fetch(a, "INBOX", 0, 1).has_value());
  EXPECT_EQ(stub.connections(), 1);
}

// A server that keeps every read alive with a byte now and then still cannot
// hold a command past its whole deadline.
TEST_F(Session, ATricklingServerMeetsTheCommandDeadline) {
  ImapTimeouts t = imap_timeouts();
  // The deadline runs over the whole command, while the 2 s limit is for a single read. It has to
  // be the shorter one here for the test to tell them apart.
  t.command.deadline = std::chrono::milliseconds(800);
  set_imap_timeouts(t);
  const struct {
    const char* name;
    std::string head;  // sent at once; the rest comes a byte at a time
    std::string trickle;
  } cases[] = {
      {"a line", "* 1 FETCH (UID 1 ", std::string(60, 'F')},
      {"a literal", "* 1 FETCH (UID 1 BODY[] {1000}\r\n", std::string(60, 'L')},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ImapStub stub(certs.server_crt, certs.server_key);
    stub.set_exists(1);
    stub.set_handler([&](StubConn& c, const StubCmd& cmd) {
      if (cmd.verb != "FETCH") return false;
      c.send(k.head);
      for (char ch : k.trickle) {  // each byte well inside the 2 s read limit
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The send fails once the client has closed the connection, which frees the stub from the
        // rest of the trickle.
        if (!c.send(std::string(1, ch))) break;
      }
      return true;
    });
    auto a = args(stub, std::string("trickle-") + k.name);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(imap_fetch(a, "INBOX", 0, 1).error(),
              "IMAP fetch: the server did not complete the command within 800 ms");
    // The deadline is met once: the command is not run again on a new session.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1500));
    EXPECT_EQ(stub.connections(), 1);
    EXPECT_EQ(pooled_session_count(key(a)), 0u);
  }
}

// A response whose text between literals adds up past the limit is refused
// with what was too long, however short each of its lines.
TEST_F(Session, AResponseOfManyLinesBetweenLiteralsSaysWhatWasTooLong) {
  ImapStub stub(certs.server_crt, certs.server_key);
  stub.set_exists(1);
  // Each line ends by announcing an empty literal, so the response carries on in the next line
  // although no literal content is ever sent.
  const std::string piece = std::string(1000, 'x') + " {0}\r\n";
  // The smallest number of pieces that passes the limit, with the CRLF left out of the count. For
  // a limit of 16777216 and 1004 counted bytes a piece, 16710 pieces make 16776840, just under,
  // and one more goes over.
  const std::size_t pieces = imap::kMaxLineBytes / (piece.size() - 2) + 1;
  stub.set_handler([&](StubConn& c, const StubCmd& cmd) {
    if (cmd.verb != "FETCH") return false;
    std::string burst = "* 1 FETCH (UID 1 X {0}\r\n";
    for (std::size_t i = 0; i < pieces; ++i) {
      burst += piece;
      // Sends in blocks of about 1 MiB, so the stub does not build the whole response in memory. A
      // failed send means the client has already given up.
      if (burst.size() > (1u << 20)) {
        if (!c.send(burst)) return true;
        burst.clear();
      }
    }
    c.send(burst + ")\r\n" + cmd.tag + " OK done\r\n");
    return true;
  });
  auto a = args(stub, "long-text");
  const auto r = imap_fetch(a, "INBOX", 0, 1);
  ASSERT_FALSE(r);
  // rfind with position 0 tests how the text begins. The number of lines that follows is left open
  // and only the words after it are checked.
  EXPECT_EQ(r.error().rfind("IMAP fetch: response text longer than 16777216 bytes over its ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find(" lines between literals (their contents aside)"), std::string::npos) << r.error();
}

// A new session whose NOOP answer trickles past the deadline is not replaced
// by another that would take as long again.
TEST_F(Session, ANewSessionsTricklingNoopMeetsTheDeadlineOnce) {
  ImapTimeouts t = imap_timeouts();
  t.command.deadline = std::chrono::milliseconds(800);
  set_imap_timeouts(t);
  ImapStub stub(certs.server_crt, certs.server_key);
  stub.set_handler([&](StubConn& c, const StubCmd& cmd) {
    if (cmd.verb != "NOOP") return false;
    // Opens a status line that is never ended, so the NOOP stays incomplete however many bytes
    // arrive.
    c.send("* OK ");
    for (int i = 0; i < 60; ++i) {  // each byte well inside the 2 s read limit
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!c.send("x")) break;
    }
    return true;
  });
  auto a = args(stub, "trickle-noop");
  const auto began = std::chrono::steady_clock::now();
  // The error names the session's own NOOP and not the store, because the work had not begun.
  EXPECT_EQ(mark_read(a, "INBOX", "1").error(), "session NOOP: the server did not complete the command within 800 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1500));
  EXPECT_EQ(stub.connections(), 1);
}

TEST_F(Session, OddFetchAnswersAreReadForWhatTheyHold) {
  ImapStub stub(certs.server_crt, certs.server_key);
  stub.set_exists(3);
  const std::string raw = message("Plain", "the body");
  stub.set_handler([&](StubConn& c, const StubCmd& cmd) {
    if (cmd.verb == "FETCH") {  // out of order, one without UID, and a flags-only update
      c.send("* 2 FETCH (UID 12 FLAGS (\\Seen) ENVELOPE (NIL \"two\" NIL NIL NIL NIL NIL NIL NIL NIL) BODY[TEXT]<0> " +
             literal("b2") + ")\r\n");
      c.send("* 3 FETCH (FLAGS ())\r\n");
      c.send("* 3 FETCH (UID 13 FLAGS () ENVELOPE (NIL \"three\" NIL NIL NIL NIL NIL NIL NIL NIL) BODY[TEXT]<0> " +
             literal("b3") + ")\r\n");
      // Message 1 comes last, without a UID and with NIL for its text. It still makes a row, with
      // id "0" and an empty snippet.
      c.send("* 1 FETCH (FLAGS () ENVELOPE (NIL \"one\" NIL NIL NIL NIL NIL NIL NIL NIL) BODY[TEXT]<0> NIL)\r\n");
      c.send(cmd.tag + " OK done\r\n");
      return true;
    }
    if (cmd.verb == "UID FETCH") {  // an unsolicited update, then the message without UID or envelope
      c.send("* 7 FETCH (FLAGS (\\Seen))\r\n");
      c.send("* 1 FETCH (FLAGS () BODY[] " + literal(raw) + ")\r\n");
      c.send(cmd.tag + " OK done\r\n");
      return true;
    }
    return false;
  });
  auto a = args(stub, "odd");
  auto page = imap_fetch(a, "INBOX", 0, 10);
  ASSERT_TRUE(page.has_value()) << page.error();
  // The page asks for 10 messages and the folder holds 3, so the range is cut to 1:3. BODY.PEEK
  // reads the text without setting \Seen, so listing a folder does not mark its mail as read.
  EXPECT_EQ(stub.commands().at(3).args, "1:3 (UID FLAGS ENVELOPE BODY.PEEK[TEXT]<0.1024>)");
  // Rows run from the highest UID down whatever order the server used: 13, 12, then 0. The
  // flags-only update for message 3 adds no row, and a message is unread when its flags lack
  // \Seen.
  const std::string want_rows =
      R"({"id":"13","labels":[],"lastDate":"","messageCount":1,"participants":["Unknown"],"snippet":"b3","snippetTruncated":false,"subject":"three","unread":true},)"
      R"({"id":"12","labels":[],"lastDate":"","messageCount":1,"participants":["Unknown"],"snippet":"b2","snippetTruncated":false,"subject":"two","unread":false},)"
      R"({"id":"0","labels":[],"lastDate":"","messageCount":1,"participants":["Unknown"],"snippet":"","snippetTruncated":false,"subject":"one","unread":true})";
  EXPECT_NE(page->find("\"threads\":[" + want_rows + "],\"total\":3,\"uidValidity\":0}"), std::string::npos) << *page;

  auto msg = get_message(a, "INBOX", "1:3");
  ASSERT_TRUE(msg.has_value()) << msg.error();
  // The id is the set the caller asked for, since the server gave no UID. Without an envelope,
  // from and subject stay empty although the raw headers hold both; the recipient and the text are
  // read from the raw message.
  EXPECT_EQ(*msg,
            R"({"id":"1:3","messageId":"","threadId":"1:3","from":"","to":["bob@example.com"],"cc":[],"date":"",)"
            R"("subject":"","bodyHtml":"","bodyText":"the body\r\n","attachments":[],"uidValidity":0})");
}

TEST_F(Session, ThreadsTakeTheLowestUidsInAscendingOrder) {
  ImapStub stub(certs.server_crt, certs.server_key);
  stub.set_handler([&](StubConn& c, const StubCmd& cmd) {
    if (cmd.verb != "UID FETCH" && cmd.verb != "UID SEARCH") return false;
    if (cmd.verb == "UID SEARCH") {
      std::string uids;
      // Thirty UIDs from the highest down, so the client has both to sort them and to leave five
      // out.
      for (int u = 130; u >= 101; --u) uids += " " + std::to_string(u);
      c.send("* SEARCH" + uids + "\r\n" + cmd.tag + " OK\r\n");
      return true;
    }
    if (cmd.args.rfind("140 (ENVELOPE)", 0) == 0) {
      // The subject carries three prefixes in mixed case, one of them without a space after it,
      // and quotes around a word.
      c.send("* 9 FETCH (UID 140 ENVELOPE (NIL \"Re: FW: fwd:Hello \\\"you\\\"\" NIL NIL NIL NIL NIL NIL NIL NIL))\r\n" +
             cmd.tag + " OK\r\n");
      return true;
    }
    // Answer the thread fetch backwards, the last one without UID, one unparseable.
    const std::string m = message("Hello", "x");
    c.send("* 3 FETCH (UID 103 ENVELOPE (NIL \"c\" NIL NIL NIL NIL NIL NIL NIL NIL) BODY[] " + literal(m) + ")\r\n");
    c.send("* 2 FETCH (UID 102 BODY[] " + literal(m) + ")\r\n");
    c.send("* 1 FETCH (BODY[] " + literal(m) + ")\r\n");
    c.send("* 4 FETCH (UID 104 BODY[] " + literal(too_deep()) + ")\r\n");
    c.send(cmd.tag + " OK\r\n");
    return true;
  });
  // Checks the sample itself: if the parser accepted it, the count of skipped messages below would
  // prove nothing.
  ASSERT_FALSE(mime::parse_message(too_deep()).has_value());
  auto t = get_thread(args(stub, "thread"), "INBOX", "140");
  ASSERT_TRUE(t.has_value()) << t.error();
  auto cmds = stub.commands();
  // The prefixes and the inner quotes are gone before the subject is searched for. Commands 0 to 3
  // are LOGIN, NOOP, SELECT and the envelope fetch.
  EXPECT_EQ(cmds[4].args, R"(SUBJECT "Hello you")");
  std::string set;
  // Builds 101 to 125 joined by commas: the lowest 25 of the 30 UIDs found.
  for (int u = 101; u <= 125; ++u) set += (set.empty() ? "" : ",") + std::to_string(u);
  EXPECT_EQ(cmds[5].args, set + " (UID FLAGS ENVELOPE BODY.PEEK[] BODYSTRUCTURE)");
  // Records by ascending UID ("0" first); each carries both assembly entries.
  const auto id0 = t->find("\"id\":\"0\""), id102 = t->find("\"id\":\"102\""), id103 = t->find("\"id\":\"103\"");
  EXPECT_TRUE(id0 < id102 && id102 < id103) << *t;
  // The reader of the thread is told about both losses: the messages over the cap and the one that
  // could not be parsed.
  EXPECT_NE(t->find("capped at 25 messages"), std::string::npos);
  EXPECT_NE(t->find("1 message(s) in this thread failed to parse and were skipped"), std::string::npos);
}

TEST_F(Session, AnEmptySubjectThreadIsTheRequestedMessageAlone) {
  ImapStub stub(certs.server_crt, certs.server_key);
  stub.set_handler([&](StubConn& c, const StubCmd& cmd) {
    if (cmd.verb != "UID FETCH") return false;
    if (cmd.args == "7 (ENVELOPE)") {
      // The subject is a prefix and an empty pair of quotes, so nothing is left once both are
      // taken off.
      c.send("* 1 FETCH (UID 7 ENVELOPE (NIL \"Re: \\\"\\\"\" NIL NIL NIL NIL NIL NIL NIL NIL))\r\n" + cmd.tag + " OK\r\n");
    } else {
      c.send(cmd.tag + " OK\r\n");
    }
    return true;
  });
  auto t = get_thread(args(stub, "emptysubject"), "INBOX", "7");
  ASSERT_EQ(t.value_or("<err>"), "[]");
  // A search for an empty subject could match the whole folder, so none may be sent.
  for (const auto& c : stub.commands()) EXPECT_NE(c.verb, "UID SEARCH");
  // The thread fetch still runs, for the requested UID alone. The stub returns no message for it,
  // hence the empty list above.
  EXPECT_EQ(stub.commands().back().args, "7 (UID FLAGS ENVELOPE BODY.PEEK[] BODYSTRUCTURE)");
}

TEST_F(Session, SearchLogLinesCarryLengthsNotTheQuery) {
  const halm::testing::TempDir log;
  hostlog::set_log_path_override(log.path() / "halm.log");
  ImapStub stub(certs.server_crt, certs.server_key);
  auto r = imap_search(args(stub, "searchlog"), "INBOX", "from: secret-person@example.com", std::nullopt, std::nullopt,
                       std::nullopt);
  ASSERT_EQ(r.value_or("<err>"), R"({"threads":[],"total":0,"uidValidity":0})");
  // The "from:" prefix becomes the IMAP key FROM with a quoted value.
  EXPECT_EQ(stub.commands().at(3).args, R"(FROM "secret-person@example.com")");
  std::ifstream in(log.path() / "halm.log");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  // Ends the override once the file has been read, so later log lines do not go to this test's
  // directory.
  hostlog::set_log_path_override(std::nullopt);
  // The typed query has 31 bytes and the command sent has 32, since the quotes come in and the
  // colon goes out. The log gives just these two lengths.
  EXPECT_NE(text.find("[imap_search] folder=INBOX input_bytes=31 sent_bytes=32 passthrough=false"), std::string::npos)
      << text;
  EXPECT_NE(text.find("[imap_search] folder=INBOX matched=0 uids"), std::string::npos);
  EXPECT_EQ(text.find("secret-person"), std::string::npos);
}

}  // namespace
}  // namespace halm::email
