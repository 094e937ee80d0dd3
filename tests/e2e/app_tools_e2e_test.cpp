// The agent's tools over the app itself in the real window, inside one folder
// granted in Settings → Storage → Local of a temporary HOME: files are listed
// and a docx, an xlsx and a PDF (made by pandoc, openpyxl and pdf-lib) read;
// a move onto a taken name lands as "(2)" after the consent card; a trash asks
// on the card and lands in the freedesktop trash, and a background run is
// refused; the cleanup scan lists the older of two identical files; home and
// folders outside the grant are refused; deletes of workspaces from a
// background run are denied and a workspace's only page is kept; a scripted
// model duplicates a page and moves the copy to another workspace; with the
// Atlassian connection saved in Settings → Integrations (its token in a
// private keyring), a GET reaches a loopback HTTPS service with Basic
// authentication and a deck's picture is uploaded to it after the card; a
// printed notification whose title holds markup runs none of it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "common/base64.h"
#include "support/agent_script.h"
#include "support/fake_services.h"
#include "support/files.h"
#include "support/keyring.h"
#include "support/process.h"
#include "support/program.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;
namespace fs = std::filesystem;

namespace {

// One tool call as a run of that context would make it; file tools answer JSON.
json tool(Session& s, const std::string& name, const json& input, const std::string& context = "interactive") {
  json r = hook(s, "appTool", json::array({name, input, context}));
  EXPECT_TRUE(r.contains("ok")) << name << ": " << r.dump();
  if (!r.contains("ok") || !r["ok"].is_string()) return r;
  const std::string text = r["ok"].get<std::string>();
  json parsed = json::parse(text, nullptr, false);
  return parsed.is_discarded() ? json(text) : parsed;
}

// Starts a tool call that asks on the consent card; its answer lands in window.__toolAnswer.
void start_tool(Session& s, const std::string& name, const json& input) {
  s.script("window.__toolAnswer = null; window.__halmTest.appTool(arguments[0], arguments[1], 'interactive').then((r) => { window.__toolAnswer = r; }, (e) => { window.__toolAnswer = 'threw: ' + e; })",
           json::array({name, input}));
}

json approve_and_wait(Session& s) {
  EXPECT_TRUE(s.wait_for("return !!document.querySelector('.consent-card')", true));
  s.script("for (const b of document.querySelectorAll('.consent-card .consent-actions button')) if (b.textContent.trim().startsWith('Approve')) b.click();");
  EXPECT_TRUE(s.wait_for("return window.__toolAnswer !== null", true));
  const std::string text = s.text("return window.__toolAnswer");
  json parsed = json::parse(text, nullptr, false);
  return parsed.is_discarded() ? json(text) : parsed;
}

bool has_name(const json& files, const std::string& name) {
  for (const auto& f : files)
    if (f.value("name", "") == name) return true;
  return false;
}

void close_overlay(Session& s) {
  s.script("document.querySelector('.overlay [aria-label=Close]')?.click()");
  s.wait_for("return !!document.querySelector('.morphview')", false);
}

const json kShow = json::array({{{"kind", "show"}}});

}  // namespace

TEST(AppToolsEndToEnd, FilesWorkspacesPagesAndPrintInTheRealWindow) {
  FakeServices fakes({"--hub", "--remote", "hub"});
  // The service fake over HTTPS with its own certificate: the proxy lets loopback through unverified, the
  // upload (always verified) trusts it as the subsystem's extra certificate authority.
  FakeServices service({"--atlassian", "--https", "--atlassian-email=ada@example.test", "--atlassian-token=tok-123"});
  PrivateKeyring keyring;
  ASSERT_TRUE(keyring.ready());
  AppUnderTest app({{"DBUS_SESSION_BUS_ADDRESS", keyring.address()}, {"HALM_TEST_ZANU_EXTRA_CA_FILE", service.cert_file()}});
  ASSERT_TRUE(app.x_ok());
  const fs::path home = app.home().root();
  const fs::path work = home / "Work";
  int st = 0;
  const std::string made = run_capture("bash " + shell_quote(std::string(HALM_SOURCE_DIR) + "/tests/tools/office_fixtures.sh") + " " + shell_quote(work.string()) + " 2>&1", &st);
  ASSERT_EQ(st, 0) << made;
  write_file(work / "a.txt", "alpha");
  write_file(work / "sub" / "a.txt", "taken");
  write_file(work / "old-notes.txt", "gone soon");
  write_file(work / "copy-old.bin", std::string(4096, 'x'));
  write_file(work / "copy-new.bin", std::string(4096, 'x'));
  write_file(work / "download.crdownload", "partial");
  fs::last_write_time(work / "copy-old.bin", fs::file_time_type::clock::now() - std::chrono::hours(24 * 3));

  auto sp = app.start();
  Session& s = *sp;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.wait_workspace());
  use_fake_hub(s, fakes);

  {
    SCOPED_TRACE("grant ~/Work in Settings → Storage → Local");
    ASSERT_TRUE(open_settings(s, "Storage"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('input[aria-label=\"Folder to grant\"]')", true));
    s.send_keys(s.find("input[aria-label=\"Folder to grant\"]"), "~/Work");
    s.script("[...document.querySelectorAll('.granted-folders button')].find((b) => b.textContent === 'Add folder').click()");
    ASSERT_TRUE(s.wait_for("return [...document.querySelectorAll('.granted-folders code')].some((c) => c.textContent === '~/Work')", true));
    app.keep_screenshot("app-tools-granted-folders");
  }
  {
    SCOPED_TRACE("list the granted folder; read the docx, the xlsx and the PDF");
    json list = tool(s, "agent_tools_file_list_both", {{"folder", "~/Work"}});
    ASSERT_TRUE(list.is_object()) << list.dump();
    for (const char* n : {"plan.docx", "budget.xlsx", "report.pdf", "a.txt", "sub"}) EXPECT_TRUE(has_name(list["files"], n)) << n << " " << list.dump();
    json docx = tool(s, "agent_tools_file_read_both", {{"file", "plan.docx"}});
    EXPECT_EQ(docx.value("ok", false), true) << docx.dump();
    EXPECT_NE(docx.value("content", "").find("second step"), std::string::npos) << docx.dump();
    json xlsx = tool(s, "agent_tools_file_read_both", {{"file", (work / "budget.xlsx").string()}});
    EXPECT_NE(xlsx.value("content", "").find("Tents"), std::string::npos) << xlsx.dump();
    EXPECT_NE(xlsx.value("content", "").find("import the workbook as a copy"), std::string::npos) << xlsx.dump();
    json pdf = tool(s, "agent_tools_file_read_both", {{"file", "report.pdf"}});
    EXPECT_NE(pdf.value("content", "").find("Revenue rose to 42 units"), std::string::npos) << pdf.dump();
  }
  {
    SCOPED_TRACE("home and folders outside the grant are refused");
    json r = tool(s, "agent_tools_file_list_both", {{"folder", "~"}});
    EXPECT_EQ(r.value("error", "").rfind("Halm cannot list your home folder itself", 0), 0u) << r.dump();
    r = tool(s, "agent_tools_file_list_both", {{"folder", "/etc"}});
    EXPECT_NE(r.dump().find("\\\"/etc\\\" is not in a granted folder"), std::string::npos) << r.dump();
  }
  {
    SCOPED_TRACE("a move onto a taken name lands as \"(2)\" once the card is approved");
    start_tool(s, "agent_tools_file_move_both", {{"file", (work / "a.txt").string()}, {"dest_folder", "~/Work/sub"}});
    json r = approve_and_wait(s);
    EXPECT_EQ(r.value("ok", false), true) << r.dump();
    EXPECT_EQ(r.value("to", ""), (work / "sub" / "a (2).txt").string()) << r.dump();
    EXPECT_EQ(read_file(work / "sub" / "a (2).txt"), "alpha");
    EXPECT_EQ(read_file(work / "sub" / "a.txt"), "taken");
  }
  {
    SCOPED_TRACE("trash: refused to a background run; on the card it lands in the freedesktop trash");
    json r = tool(s, "agent_tools_file_trash_both", {{"file", (work / "old-notes.txt").string()}}, "autonomous");
    // The registry keeps the interactive-only tool from a background run before the tool's own refusal is reached.
    EXPECT_EQ(r, "(tool \"agent_tools_file_trash_both\" is not available in autonomous context — it is interactive-only)") << r.dump();
    EXPECT_TRUE(fs::exists(work / "old-notes.txt"));
    start_tool(s, "agent_tools_file_trash_both", {{"file", (work / "old-notes.txt").string()}});
    r = approve_and_wait(s);
    ASSERT_TRUE(r.is_object()) << r.dump();
    EXPECT_EQ(r.value("ok", false), true) << r.dump();
    EXPECT_FALSE(fs::exists(work / "old-notes.txt"));
    EXPECT_EQ(read_file(home / "data" / "Trash" / "files" / "old-notes.txt"), "gone soon");
  }
  {
    SCOPED_TRACE("the cleanup scan keeps the newer of two identical files and shows its plan");
    json r = tool(s, "agent_tools_file_scan_cleanup_both", json::object());
    ASSERT_TRUE(r.is_object()) << r.dump();
    bool old_listed = false, new_listed = false, partial = false;
    for (const auto& c : r["candidates"]) {
      const std::string p = c.value("path", "");
      if (p.ends_with("copy-old.bin")) old_listed = c.value("kind", "") == "duplicate";
      if (p.ends_with("copy-new.bin")) new_listed = true;
      if (p.ends_with("download.crdownload")) partial = c.value("kind", "") == "junk";
    }
    EXPECT_TRUE(old_listed) << r.dump();
    EXPECT_FALSE(new_listed) << r.dump();
    EXPECT_TRUE(partial) << r.dump();
    ASSERT_TRUE(s.wait_for("return document.querySelector('.morph-label')?.textContent || ''", "Cleanup plan"));
    // The report is drawn as Markdown in its sealed frame, which tells the page its height once drawn.
    ASSERT_TRUE(s.wait_for("const f = document.querySelector('.morph-markdown iframe.sanitized-frame'); return !!f && parseInt(f.style.height, 10) > 160", true));
    EXPECT_EQ(s.text("return String(!!document.querySelector('pre.morph-markdown'))"), "false");
    app.keep_screenshot("app-tools-cleanup-plan");
    close_overlay(s);

    r = tool(s, "agent_tools_file_list_both", {{"folder", "~/Work"}, {"recursive", true}, {"render", true}});
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('.morphview[data-render=table] table')", true));
    EXPECT_NE(s.text("return document.querySelector('.morphview').textContent").find("budget.xlsx"), std::string::npos);
    app.keep_screenshot("app-tools-files-panel");
    close_overlay(s);
  }
  {
    SCOPED_TRACE("workspace and page deletes: denied to a background run; the only page stays");
    const std::string first = s.text("return window.__halmTest.workspaceState().loadedDocId");
    json r = tool(s, "agent_tools_workspace_delete_headless", {{"ref", "current"}}, "autonomous");
    EXPECT_EQ(r.get<std::string>().rfind("(denied:", 0), 0u) << r.dump();
    // Asked on the card first (a delete), then kept: it is the workspace's only page.
    const std::string only = s.text("const w = window.__halmTest.workspaceState(); return w.packs[w.items.find((i) => i !== 'p-home')].title");
    start_tool(s, "agent_tools_pack_delete_headless", {{"ref", only}});
    r = approve_and_wait(s);
    EXPECT_EQ(r, "(refusing to delete the workspace's only pack — create another first)");
    EXPECT_EQ(s.text("return window.__halmTest.workspaceState().loadedDocId"), first);
  }
  {
    SCOPED_TRACE("a scripted model duplicates a page and moves the copy to another workspace");
    const std::string first = s.text("return window.__halmTest.workspaceState().loadedDocId");
    json r = tool(s, "agent_tools_workspace_new_headless", {{"title", "Filing"}});
    EXPECT_EQ(r.get<std::string>().rfind("Started a new blank workspace \"Filing\"", 0), 0u) << r.dump();
    r = tool(s, "agent_tools_workspace_open_headless", {{"ref", first}});
    EXPECT_EQ(r.get<std::string>().rfind("Opened workspace", 0), 0u) << r.dump();
    r = tool(s, "agent_tools_pack_rename_headless", {{"ref", "current"}, {"title", "Field notes"}});
    EXPECT_NE(r.get<std::string>().find("to \"Field notes\"."), std::string::npos) << r.dump();

    const int answers = s.script("return window.__halmTest.snapshot().agentTrace.events.filter((e) => e.kind === 'answer').length").get<int>();
    script_sse(fakes, declared(kShow));
    script_sse(fakes, reply("", {{"agent_tools_nav_hydrate_app_both", {{"family", "pack"}}}}));
    script_sse(fakes, reply("", {{"agent_tools_pack_duplicate_headless", {{"ref", "Field notes"}}}}));
    script_sse(fakes, reply("", {{"agent_tools_pack_move_headless", {{"ref", "Field notes (copy)"}, {"target", "Filing"}}}}));
    script_sse(fakes, reply("Copied and filed."));
    deliver(s, "test:agent:run", {{"prompt", "Make a copy of Field notes and file the copy in Filing"}, {"showMs", 0}});
    ASSERT_TRUE(turn_ended(s, "answer", answers)) << agent_trace(s).dump(1);
    const json ends = s.script("return window.__halmTest.snapshot().agentTrace.events.filter((e) => e.kind === 'tool_end').slice(-2).map((e) => e.result || '')");
    ASSERT_EQ(ends.size(), 2u) << ends.dump();
    EXPECT_EQ(ends[0].get<std::string>().rfind("Duplicated pack \"Field notes\" as \"Field notes (copy)\" (doc ", 0), 0u) << ends.dump();
    EXPECT_EQ(ends[1], "Moved pack \"Field notes (copy)\" to workspace \"Filing\".") << ends.dump();
    EXPECT_FALSE(s.script("return Object.values(window.__halmTest.workspaceState().packs).some((p) => p.title === 'Field notes (copy)')").get<bool>());
    r = tool(s, "agent_tools_workspace_open_headless", {{"ref", "Filing"}});
    ASSERT_TRUE(s.wait_for("return Object.values(window.__halmTest.workspaceState().packs).some((p) => p.title === 'Field notes (copy)')", true));
    app.keep_screenshot("app-tools-moved-page");
  }
  {
    SCOPED_TRACE("service tools: a GET with Basic authentication; a deck's picture uploaded after the card");
    ASSERT_TRUE(open_settings(s, "Integrations"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-settings-integrations] input[type=password]')", true));
    json inputs = s.script("return [...document.querySelectorAll('[data-settings-integrations] input')].length");
    ASSERT_EQ(inputs, 3) << inputs;
    ASSERT_TRUE(s.fill("[data-settings-integrations] label:nth-of-type(1) input", service.url("atlassian")));
    ASSERT_TRUE(s.fill("[data-settings-integrations] label:nth-of-type(2) input", "ada@example.test"));
    ASSERT_TRUE(s.fill("[data-settings-integrations] input[type=password]", "tok-123"));
    s.script("document.querySelector('[data-settings-integrations] button').click()");
    ASSERT_TRUE(s.wait_for("const t = document.querySelector('.toast-text'); return t ? t.textContent : ''", "Saved the Atlassian connection"));
    // The token went to the keyring, never to a file of the program's.
    EXPECT_EQ(files_holding(app.home().root() / "data", "tok-123"), std::vector<std::string>{});

    const std::string basic = "Basic " + halm::base64::encode("ada@example.test:tok-123");
    json r = tool(s, "agent_tools_service_call_both", {{"service", "atlassian"}, {"path", "/rest/api/3/myself"}});
    ASSERT_TRUE(r.is_object()) << r.dump();
    EXPECT_EQ(r.value("status", 0), 200) << r.dump();
    json log = service.log("atlassian");
    ASSERT_EQ(log.size(), 1u) << log.dump();
    EXPECT_EQ(log[0]["headers"].value("authorization", ""), basic) << log.dump();
    service.reset("atlassian");

    // A deck with one picture on its first slide, on screen.
    s.script("document.querySelector('.rail-item[aria-label=Docs]').click()");
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('.page-rail .new-page')", true));
    s.script("document.querySelector('.page-rail .new-page').click()");
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('.new-page-menu [data-kind=slides]')", true));
    s.script("document.querySelector('.new-page-menu [data-kind=slides]').click()");
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('.slides-stage .slide-box')", true));
    const std::string png = s.text(
        "const c = document.createElement('canvas'); c.width = 64; c.height = 40; const g = c.getContext('2d');"
        "g.fillStyle = '#1e3a8a'; g.fillRect(0, 0, 64, 40); g.fillStyle = '#f59e0b'; g.fillRect(16, 10, 32, 20); return c.toDataURL('image/png');");
    const json deck = s.script("const p = window.__halmTest.workspaceState(); return p.packs[p.currentPackId].content;");
    json look = {{"slides", {{{"id", "slide-photo01"}, {"layout", "idea"}, {"heading", "Site visit"},
                              {"blocks", {{{"type", "image"}, {"content", png}, {"meta", "Site photo"}}}}}}},
                 {"theme", deck["theme"]}, {"dims", deck["dims"]}};
    hook(s, "dispatchDomAction", {"halm:slides-op", {{"op", "replace"}, {"content", look}}});
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('.slides-stage img')", true));
    start_tool(s, "agent_tools_service_upload_both", {{"service", "atlassian"}, {"path", "/rest/api/3/issue/HALM-1/attachments"}, {"image_ref", "slide1#img1"}});
    EXPECT_TRUE(s.wait_for("return !!document.querySelector('.consent-card')", true));
    app.keep_screenshot("app-tools-upload-card");
    r = approve_and_wait(s);
    EXPECT_EQ(r.value("ok", false), true) << r.dump();
    EXPECT_EQ(r.value("status", 0), 200) << r.dump();
    EXPECT_EQ(r.value("filename", ""), "site-photo-1.png") << r.dump();
    EXPECT_NE(r.value("body", "").find("\"mimeType\":\"image/png\""), std::string::npos) << r.dump();
    log = service.log("atlassian");
    ASSERT_EQ(log.size(), 1u) << log.dump();
    EXPECT_EQ(log[0].value("method", ""), "POST");
    EXPECT_EQ(log[0].value("path", ""), "/rest/api/3/issue/HALM-1/attachments");
    EXPECT_EQ(log[0]["headers"].value("authorization", ""), basic);
    EXPECT_EQ(log[0]["headers"].value("x-atlassian-token", ""), "no-check");
    // The file part carries the picture's own bytes.
    const std::string body = halm::base64::decode(log[0].value("bodyB64", "")).value_or("");
    const std::string want = halm::base64::decode(png.substr(png.find(',') + 1)).value_or("");
    EXPECT_NE(body.find(want), std::string::npos) << body.size();
    EXPECT_NE(body.find("Content-Type: image/png"), std::string::npos);
  }
  {
    SCOPED_TRACE("printing a notification whose title holds markup runs none of it");
    json r = tool(s, "agent_tools_output_notify_both",
                  {{"title", "<img src=x onerror=\"window.__canary=1\"><script>window.__canary=1</script>Weekly"}, {"body", "<b>bold</b> body"}});
    const json listed = tool(s, "agent_tools_notification_list_notifications_both", json::object());
    EXPECT_NE(listed.dump().find("Weekly"), std::string::npos) << r.dump() << listed.dump();
    r = tool(s, "agent_tools_notification_print_notification_headed", {{"which", "all"}});
    EXPECT_NE(r.dump().find("notification"), std::string::npos) << r.dump();
    // The printable page sits in a frame that may print but never runs script.
    EXPECT_EQ(s.text("return [...document.querySelectorAll('iframe[srcdoc]')].map((f) => f.getAttribute('sandbox')).join('|')"), "allow-same-origin allow-modals");
    // The title's markup is printed as the text it is.
    EXPECT_NE(s.text("return document.querySelector('iframe[srcdoc]').contentDocument.body.textContent").find("<script>window.__canary=1</script>Weekly"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(s.script("return window.__canary === undefined && [...document.querySelectorAll('iframe')].every((f) => { try { return f.contentWindow.__canary === undefined; } catch { return true; } })").get<bool>());
    // Not checked here: the shell's "[halm:print]" host-log line. While WebDriver drives the web
    // view it raises no print request at all: neither this frame's print() nor the page's own,
    // called at once or later from a timer, reaches the shell. The shell's print test starts the
    // program without WebDriver for that line.
  }
}
