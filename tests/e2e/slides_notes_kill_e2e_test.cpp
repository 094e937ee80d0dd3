// Speaker notes typed fast with real keys into a deck that holds a large
// picture survive a SIGKILL sent the moment the last key shows: after the
// restart the notes hold every character, and the picture is still there.
#include <gtest/gtest.h>
#include <signal.h>

#include "e2e/xkeys.h"
#include "support/process.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;
namespace fs = std::filesystem;

namespace {

const char* kSlide = "const p = window.__halmTest.workspaceState().packs[arguments[0]]; return p ? p.content.slides[0] : null;";

}  // namespace

TEST(SlidesNotesEndToEnd, NotesTypedFastComeBackWholeAfterAKillOnADeckWithAPicture) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto s = app.start();
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(s->wait_workspace());
  s->open_first_doc();

  s->script("document.querySelector('.page-rail .new-page').click()");
  s->script("document.querySelector('.new-page-menu [data-kind=slides]').click()");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.slides-stage .slide-box')", true));
  const std::string page = s->text("return window.__halmTest.workspaceState().currentPackId");

  // A picture of noise, a few megabytes of PNG: the deck carries it inline.
  const fs::path png = app.out_dir() / "noise.png";
  fs::create_directories(app.out_dir());
  {
    Child c({"convert", "-size", "1200x800", "xc:gray", "+noise", "Random", png.string()}, app.env());
    ASSERT_EQ(c.wait(std::chrono::seconds(60)).exit_code, 0);
  }
  ASSERT_GT(fs::file_size(png), 1000000u);
  json input = s->find(".slides-editor input[type=file][accept^=image]");
  ASSERT_TRUE(input.is_object()) << input;
  s->send_keys(input, png.string());
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.slides-stage .slide-anchored img.slide-img')", true));
  ASSERT_TRUE(s->wait_for("return window.__halmTest.workspaceState().dirty", false, 300));

  // Real key input into the speaker notes, killed as soon as the last key is on screen.
  s->script("document.querySelector('textarea.slides-notes').focus()");
  ASSERT_TRUE(s->wait_for("return document.activeElement && document.activeElement.className", "slides-notes"));
  const std::string typed = "Welcome everyone";
  const std::string title = topmost_title(app.display());
  ASSERT_TRUE(type_in_window(app.display(), title, typed)) << title;
  ASSERT_TRUE(s->wait_for("return document.querySelector('textarea.slides-notes').value", typed, 100));
  const pid_t pid = app.app_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  s->end();

  s = app.start();
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(s->wait_workspace());
  EXPECT_TRUE(s->wait_for("const p = window.__halmTest.workspaceState().packs[" + json(page).dump() + "]; return p ? p.content.slides[0].notes : null",
                          typed, 100))
      << s->script(kSlide, {page}).dump().substr(0, 600);
  const json slide = s->script(kSlide, {page});
  ASSERT_TRUE(slide.is_object()) << slide;
  bool picture = false;
  for (const auto& b : slide["blocks"])
    if (b["type"] == "image" && b["content"].get<std::string>().rfind("data:image/png;base64,", 0) == 0) picture = true;
  EXPECT_TRUE(picture) << slide.dump().substr(0, 600);
}
