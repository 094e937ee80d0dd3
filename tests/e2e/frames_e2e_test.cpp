// Frames inside the app's windows: a srcdoc frame and a blank frame load and
// show their content, while the top document still refuses to be navigated
// away by a script, to a blank page as much as to a web page.
#include <gtest/gtest.h>

#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;

TEST(FramesEndToEnd, SrcdocAndBlankFramesLoadWhileTopNavigationsStayRefused) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto sp = app.start();
  Session& s = *sp;
  ASSERT_TRUE(s.ok()) << "no WebDriver session";
  const json app_origin = "halm://localhost";

  // A srcdoc frame shows its own document; its text is read inside the frame.
  EXPECT_EQ(s.async_script(R"JS(
    const done = arguments[arguments.length - 1];
    const f = document.createElement('iframe');
    f.id = 'srcdoc-probe';
    f.onload = () => done(f.contentDocument && f.contentDocument.body ? f.contentDocument.body.textContent : 'no document');
    f.srcdoc = '<p>Shown inside the frame</p>';
    document.body.appendChild(f);
    setTimeout(() => done('the frame never loaded'), 10000);
  )JS"),
            "Shown inside the frame");
  EXPECT_EQ(s.script("return document.getElementById('srcdoc-probe').contentWindow.location.href"), "about:srcdoc");

  // A blank frame loads, and the page can write into it (print frames do).
  EXPECT_EQ(s.async_script(R"JS(
    const done = arguments[arguments.length - 1];
    const f = document.createElement('iframe');
    f.src = 'about:blank';
    f.onload = () => {
      const d = f.contentDocument;
      if (!d) return done('no document');
      d.open(); d.write('<p>Written later</p>'); d.close();
      done(d.body.textContent);
    };
    document.body.appendChild(f);
    setTimeout(() => done('the frame never loaded'), 10000);
  )JS"),
            "Written later");

  // A script cannot send the top document to the web: refused, the page untouched.
  s.script("window.__framesProbe = 'still here'; location.href = 'http://example.invalid/scripted'");
  EXPECT_TRUE(app.wait_log("[halm:window] main stays on the app: a http navigation was refused"))
      << read_file(app.host_log());
  EXPECT_EQ(s.script("return location.origin"), app_origin);
  EXPECT_EQ(s.script("return window.__framesProbe"), "still here");

  // Sent to a frame's document, the top document is brought back to the app.
  for (const std::string target : {"about:blank", "about:srcdoc"}) {
    SCOPED_TRACE(target);
    s.script("location.href = arguments[0]", {target});
    EXPECT_TRUE(app.wait_log("[halm:window] main stays on the app: its top document was sent to " + target))
        << read_file(app.host_log());
    EXPECT_TRUE(s.wait_for("return location.origin + ' ' + typeof window.__halmIpc", app_origin.get<std::string>() + " object"));
  }
}
