// The host's tray, window and second-launch handlers against the fake shell.

#include "lib/host_handlers.h"

#include <gtest/gtest.h>

#include "fake_shell.h"

namespace tavrel {
namespace {

using testing::FakeApp;
using testing::FakeTrayIcon;
using Calls = std::vector<std::string>;

// Each case gets a fresh FakeApp, so the cases do not affect one another. The only arguments that
// keep main hidden are exactly "--minimized", including when it is the first argument. A different
// case, a "=1" suffix, a leading space or a trailing byte leave main shown.
TEST(SetupHost, BuildsTheTrayAndShowsMainUnlessStartedMinimized) {
  struct Case {
    std::vector<std::string> args;
    bool shown;
  };
  const Case cases[] = {
      {{"tavrel"}, true},
      {{"tavrel", "--minimized"}, false},
      {{"--minimized"}, false},  // the program's own path counts too
      {{"tavrel", "--Minimized"}, true},
      {{"tavrel", "--minimized=1"}, true},
      {{"tavrel", " --minimized"}, true},
      {{"tavrel", "--minimized\xff"}, true},
  };
  for (const auto& c : cases) {
    FakeApp app(c.args);
    auto& main = app.add_window("main");
    // ASSERT stops this test if setup fails, so visibility is never compared on a half-built app.
    ASSERT_TRUE(setup_host(app).ok());
    EXPECT_EQ(main.visible, c.shown) << ::testing::PrintToString(c.args);
    if (c.shown) {
      // At start the window gets a single show, not the show, unminimize and focus sequence that
      // show_main_window makes.
      EXPECT_EQ(main.calls, Calls{"show"});  // no restore, no focus at start
    }
    // The tray is built in every case, whether or not the window was shown.
    ASSERT_TRUE(app.tray);
  }
}

TEST(SetupHost, TrayHasTheTwoItemsTooltipIconAndNoMenuOnLeftClick) {
  FakeApp app;
  // The TrayImage is placed in app state before setup_host runs. The icon must carry its four RGBA
  // bytes for the 1×1 image unchanged.
  app.state().emplace<TrayImage>(TrayImage{shell::RgbaImage{{1, 2, 3, 4}, 1, 1}});
  ASSERT_TRUE(setup_host(app).ok());
  const auto& tray = *app.tray;
  ASSERT_EQ(tray.menu.size(), 2u);
  EXPECT_EQ(tray.menu[0].id, "open");
  EXPECT_EQ(tray.menu[0].label, "Tavrel 열기");
  EXPECT_EQ(tray.menu[1].id, "quit");
  EXPECT_EQ(tray.menu[1].label, "종료");
  EXPECT_EQ(tray.tooltip, "Tavrel — 알림을 지켜보는 중");
  // The menu belongs to the right button only, so a left click is left to handle_tray_click.
  EXPECT_FALSE(tray.menu_on_left_click);
  ASSERT_TRUE(tray.icon);
  EXPECT_EQ(tray.icon->rgba, (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

TEST(SetupHost, ATrayFailureIsAnErrorAndShowsNothing) {
  FakeApp app;
  auto& main = app.add_window("main");
  // tray_error makes the fake's tray creation fail with this text. setup_host must return that
  // text as its error. It must also have made no call on main, so the failure comes before
  // anything is shown.
  app.tray_error = "no tray";
  auto status = setup_host(app);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.error, "no tray");
  EXPECT_TRUE(main.calls.empty());
}

TEST(ShowMainWindow, ShowsRestoresAndFocusesEvenWhenAStepFails) {
  FakeApp app;
  auto& main = app.add_window("main");
  // Every window call fails and the window starts minimized, yet all three calls still happen in
  // order, so a failing step does not stop the next.
  main.failing = true;
  main.minimized = true;
  show_main_window(app);
  EXPECT_EQ(main.calls, (Calls{"show", "unminimize", "focus"}));

  // With no window labelled "main", neither show_main_window nor on_second_instance may touch
  // another window such as "login".
  FakeApp without_main;
  auto& login = without_main.add_window("login");
  show_main_window(without_main);
  on_second_instance(without_main, {"--minimized"}, "/");
  EXPECT_TRUE(login.calls.empty());
}

TEST(SecondInstance, BringsMainForwardWhateverTheArguments) {
  FakeApp app;
  auto& main = app.add_window("main");
  // Even a second launch with "--minimized" brings main forward, and its working directory plays
  // no part.
  on_second_instance(app, {"tavrel", "--minimized"}, "/tmp");
  EXPECT_EQ(main.calls, (Calls{"show", "unminimize", "focus"}));
}

TEST(TrayClick, OnlyALeftButtonReleaseShowsMain) {
  using K = shell::TrayEventKind;
  using B = shell::MouseButton;
  using S = shell::ButtonState;
  struct Case {
    shell::TrayEvent event;
    bool shows;
  };
  // Of these eight kind, button and state combinations, only a Click with the left button released
  // shows main. A press, the right or middle button, a double click, and enter, move or leave
  // events all do nothing.
  const Case cases[] = {
      {{K::Click, B::Left, S::Up}, true},        {{K::Click, B::Left, S::Down}, false},
      {{K::Click, B::Right, S::Up}, false},      {{K::Click, B::Middle, S::Up}, false},
      {{K::DoubleClick, B::Left, S::Up}, false}, {{K::Enter, B::Left, S::Up}, false},
      {{K::Move, B::Left, S::Up}, false},        {{K::Leave, B::Left, S::Up}, false},
  };
  for (const auto& c : cases) {
    FakeApp app;
    auto& main = app.add_window("main");
    // The icon is bound to app, so the handler reaches the main window through it.
    FakeTrayIcon icon(app);
    handle_tray_click(icon, c.event);
    EXPECT_EQ(main.visible, c.shows)
        << static_cast<int>(c.event.kind) << " " << static_cast<int>(c.event.button) << " "
        << static_cast<int>(c.event.state);
  }
}

TEST(TrayMenu, OpenShowsQuitExitsWithZeroOthersDoNothing) {
  FakeApp app;
  auto& main = app.add_window("main");
  // An unknown id makes no window call and leaves exit_code empty rather than zero.
  handle_tray_menu(app, {"other"});
  EXPECT_TRUE(main.calls.empty());
  EXPECT_FALSE(app.exit_code);
  handle_tray_menu(app, {"open"});
  EXPECT_EQ(main.calls, (Calls{"show", "unminimize", "focus"}));
  // "quit" sets the exit code to 0 rather than leaving it unset.
  handle_tray_menu(app, {"quit"});
  EXPECT_EQ(app.exit_code, 0);
}

TEST(WindowEvent, CloseHidesMainWhileCloseToTrayIsOn) {
  struct Case {
    std::string label;
    bool close_to_tray;
    shell::WindowEventKind kind;
    bool held_back;
  };
  using W = shell::WindowEventKind;
  // A close is held back only for a CloseRequested event on a window not labelled "login" while
  // close-to-tray is on. Any other event kind, or the setting off, lets the event through. The
  // window then stays visible and nothing is saved.
  const Case cases[] = {
      {"main", true, W::CloseRequested, true},   {"main", false, W::CloseRequested, false},
      {"login", true, W::CloseRequested, false},  // the sign-in window always closes
      {"other", true, W::CloseRequested, true},  {"main", true, W::Destroyed, false},
      {"main", true, W::Resized, false},         {"main", true, W::Focused, false},
  };
  for (const auto& c : cases) {
    FakeApp app;
    // The setting is stored in app state before the window exists, and handle_window_event reads
    // it from there.
    app.state().emplace<CloseToTray>().set(c.close_to_tray);
    auto& window = app.add_window(c.label);
    window.visible = true;
    shell::WindowEvent event(c.kind);
    handle_window_event(window, event);
    SCOPED_TRACE(c.label + (c.close_to_tray ? " on" : " off"));
    // held_back decides three outcomes together: the close is prevented, the window is hidden, and
    // state is saved exactly once.
    EXPECT_EQ(event.close_prevented(), c.held_back);
    EXPECT_EQ(window.visible, !c.held_back);
    EXPECT_EQ(app.saves, c.held_back ? 1 : 0);
  }
}

// A default-constructed CloseToTray reads true.
TEST(CloseToTray, StartsOn) { EXPECT_TRUE(CloseToTray{}.get()); }

}  // namespace
}  // namespace tavrel
