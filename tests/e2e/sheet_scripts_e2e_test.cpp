// Sheet script functions in the real window: bodies run in QuickJS in a blob
// worker inside the sandboxed frame. An endless loop is stopped while the page
// keeps beating, the next call works, and escape attempts neither reach the
// network nor the page. A preview of a sheet is drawn for a person to look at.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/loopback_http_server.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;

namespace {

// Calls one script function through the page's runtime; answers
// {answer, ms, beats}: the settled answer, the time it took, and how often the
// page's own timer fired meanwhile.
json call_script(Session& s, const json& def, const json& args) {
  return s.async_script(R"JS(
    const [def, args, done] = arguments;
    let beats = 0;
    const beat = setInterval(() => beats++, 10);
    const t0 = performance.now();
    window.__halmTest.sheetScriptCall(def, args).then((answer) => {
      clearInterval(beat);
      done({ answer, ms: performance.now() - t0, beats });
    }, (e) => done({ answer: String(e), ms: -1, beats }));
  )JS",
                        {def, args});
}

json fn(const std::string& name, const json& params, const std::string& body) {
  return {{"name", name}, {"params", params}, {"body", body}};
}

}  // namespace

TEST(SheetScriptsEndToEnd, EndlessLoopStopsAndEscapesReachNothing) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto sp = app.start();
  Session& s = *sp;
  ASSERT_TRUE(s.ok()) << "no WebDriver session";
  ASSERT_TRUE(s.wait_for("return typeof (window.__halmTest && window.__halmTest.sheetScriptCall)", "function"));

  // A plain call works (the sandbox loads on first use).
  auto first = call_script(s, fn("TWICE", {"x"}, "x * 2"), {21});
  EXPECT_EQ(first["answer"], json({{"status", "value"}, {"value", 42}})) << first.dump();

  // An endless loop ends after about 50 ms with the time-out text; the page kept beating.
  // A page blocked by the call would beat at most once; on a machine busy
  // enough to starve the page too, another call (another argument, so not
  // answered from the cache) is measured.
  json loop;
  for (int x = 1; x <= 3; ++x) {
    loop = call_script(s, fn("SPIN", {"x"}, "while (true) {} return x"), {x});
    if (loop["beats"].get<int>() >= 2) break;
  }
  EXPECT_EQ(loop["answer"], json({{"status", "error"}, {"error", "custom function timed out (> 50ms)"}})) << loop.dump();
  EXPECT_LT(loop["ms"].get<double>(), 900.0) << loop.dump();
  EXPECT_GE(loop["beats"].get<int>(), 2) << loop.dump();
  auto next = call_script(s, fn("TWICE", {"x"}, "x * 2"), {5});
  EXPECT_EQ(next["answer"], json({{"status", "value"}, {"value", 10}})) << next.dump();

  // In a sheet the loop shows #ERR and the other cells their values.
  auto sheet = s.async_script(R"JS(
    const done = arguments[arguments.length - 1];
    window.__halmTest.sheetEvaluate({ sheets: [{ cells: {
      A1: { value: "", formula: "=SPIN(2)" }, B1: { value: "", formula: "=TWICE(4)+1" }, C1: { value: "7" } } }],
      functions: { SPIN: { name: "SPIN", params: ["x"], body: "while (true) {} return x" }, TWICE: { name: "TWICE", params: ["x"], body: "x * 2" } } })
      .then(done, (e) => done(String(e)));
  )JS");
  EXPECT_EQ(sheet["first"]["A1"], "…") << sheet.dump();
  EXPECT_EQ(sheet["settled"]["A1"], "#ERR") << sheet.dump();
  EXPECT_EQ(sheet["settled"]["B1"], "9") << sheet.dump();
  EXPECT_EQ(sheet["settled"]["C1"], "7") << sheet.dump();

  // Escapes: each body passes the word checks (names are spelled backwards)
  // and then finds nothing to escape with.
  LoopbackHttpServer listener("{}", LoopbackHttpServer::Scheme::Http);
  const std::string url = listener.url("/escape");
  const std::string global = "const w = (t) => t.split('').reverse().join(''); const g = (function(){})[w('rotcurtsnoc')](w('siht nruter'))();";
  struct Escape {
    const char* what;
    std::string body;
  };
  const Escape escapes[] = {
      {"constructor to Function to the global scope to fetch",
       global + " const f = g[w('hctef')]; if (typeof f !== 'function') return 'no way out'; f(u); return 'sent';"},
      {"XMLHttpRequest", global + " const X = g[w('tseuqeRpttHLMX')]; if (!X) return 'no way out'; const x = new X(); x.open('GET', u); x.send(); return 'sent';"},
      {"indexedDB.open", global + " const d = g[w('BDdexedni')]; if (!d) return 'no way out'; d.open('x'); return 'opened';"},
      {"parent.document", global + " const p = g[w('tnerap')]; return p ? typeof p[w('tnemucod')] : 'no way out';"},
      {"importScripts", global + " const i = g[w('stpircStropmi')]; if (!i) return 'no way out'; i(u); return 'sent';"},
      {"postMessage to the frame", global + " const p = g[w('egasseMtsop')]; return p ? 'reachable' : 'no way out';"},
  };
  for (const auto& e : escapes) {
    SCOPED_TRACE(e.what);
    auto r = call_script(s, fn("ESC", {"u"}, e.body), {url});
    EXPECT_EQ(r["answer"], json({{"status", "value"}, {"value", "no way out"}})) << r.dump();
  }
  // A dynamic import is refused before it runs, and would find no loader if it did.
  auto imp = call_script(s, fn("IMP", {"u"}, "return import(u)"), {url});
  EXPECT_EQ(imp["answer"]["status"], "error") << imp.dump();

  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(listener.requests().empty()) << "the sandbox reached the loopback listener";
  // The page is intact.
  EXPECT_EQ(s.script("return typeof window.__halmIpc"), "object");
}

TEST(SheetScriptsEndToEnd, PreviewShowsFormatsRuleColourAndScriptResult) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto sp = app.start();
  Session& s = *sp;
  ASSERT_TRUE(s.ok()) << "no WebDriver session";
  ASSERT_TRUE(s.wait_for("return typeof (window.__halmTest && window.__halmTest.sheetPreview)", "function"));
  auto shown = s.async_script(R"JS(
    const done = arguments[arguments.length - 1];
    window.__halmTest.sheetPreview({
      sheets: [{ cells: {
        A1: { value: "Item", style: { bold: true } }, B1: { value: "Price", style: { bold: true } }, C1: { value: "Share", style: { bold: true } },
        D1: { value: "Due", style: { bold: true } }, E1: { value: "Slug", style: { bold: true } },
        A2: { value: "Lamp" }, B2: { value: "1234.5", format: { kind: "currency", currency: "€" } }, C2: { value: "0.125", format: { kind: "percent", decimals: 1 } },
        D2: { value: "45000", format: { kind: "date", code: "d mmm yyyy" } }, E2: { value: "", formula: "=SLUG(A2)" },
        A3: { value: "Desk" }, B3: { value: "80", format: { kind: "currency" } }, C3: { value: "-3", format: { kind: "code", code: "0.00;[Red]-0.00" } },
        D3: { value: "0.75", format: { kind: "code", code: "h:mm AM/PM" } }, E3: { value: "", formula: "=SLUG(A3)" },
        A4: { value: "Total" }, B4: { value: "", formula: "=SUM(B2:B3)", format: { kind: "currency", currency: "€" } }, C4: { value: "", formula: "=1/0" },
      }, condRules: [{ id: "r1", range: "B", op: "gt", operand: "100", style: { color: "#16a34a", bg: "#dcfce7" } }] }],
      functions: { SLUG: { name: "SLUG", params: ["t"], body: "'item-' + t.toLowerCase()", description: "makes a slug" } },
    }, 6, 5).then(done, (e) => done(String(e)));
  )JS");
  EXPECT_EQ(shown["E2"], "item-lamp") << shown.dump();
  EXPECT_EQ(shown["B4"], "1314.5") << shown.dump();
  EXPECT_EQ(shown["C4"], "#DIV/0") << shown.dump();
  EXPECT_EQ(s.script("return document.querySelector('#halm-sheet-preview tr:nth-child(3) td:nth-child(3)').textContent"), "€1,234.50");
  EXPECT_EQ(s.script("return getComputedStyle(document.querySelector('#halm-sheet-preview tr:nth-child(3) td:nth-child(3)')).color"), "rgb(22, 163, 74)");
  EXPECT_EQ(s.script("return getComputedStyle(document.querySelector('#halm-sheet-preview tr:nth-child(4) td:nth-child(4)')).color"), "rgb(255, 0, 0)");
  EXPECT_EQ(s.script("return document.querySelector('#halm-sheet-preview tr:nth-child(4) td:nth-child(5)').textContent"), "6:00 PM");
  // Row 1 of the table is the column header, so sheet row r is table row r + 1.
  app.keep_screenshot("sheet-preview");
}
