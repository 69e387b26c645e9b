/*
 * Runs services without a display: FakeApp owns FakeWindows by label, creates one through
 * create_window or add_window, and hands them out through get_window and windows(). The windows
 * and the app record what was done to them in public fields for tests to read back: calls,
 * visibility flags, the tray spec, a save counter and the exit code. Setting failing or tray_error
 * makes the matching operations fail. FakeTrayIcon only reports a fixed id and its app.
 */
#pragma once

// A shell without a display: windows and a tray that only record what was done to them.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/shell_interface.h"

namespace tavrel::testing {

class FakeApp;

class FakeWindow final : public shell::Window {
 public:
  FakeWindow(FakeApp& app, std::string label) : app_(app), label_(std::move(label)) {}

  const std::string& label() const override { return label_; }
  shell::AppHandle& app() override;
  // record() ignores its second argument, so the result depends only on failing. The state change,
  // such as visible = true here, happens even when failing is set.
  bool show() override { return record("show", visible = true); }
  bool hide() override {
    visible = false;
    return record("hide", true);
  }
  bool unminimize() override { return record("unminimize", minimized = false); }
  bool set_focus() override { return record("focus", true); }
  bool is_visible() const override { return visible; }
  // Only records the request; visible is left as it was.
  void request_close() override { calls.push_back("close"); }

  bool visible = false;
  bool minimized = false;
  bool failing = false;  // every operation answers false (but is still recorded)
  std::vector<std::string> calls;

 private:
  bool record(const char* call, bool) {
    calls.push_back(call);
    return !failing;
  }
  FakeApp& app_;
  std::string label_;
};

class FakeApp final : public shell::AppHandle {
 public:
  explicit FakeApp(std::vector<std::string> arguments = {"tavrel"})
      : arguments_(std::move(arguments)) {}

  // A second window with the same label replaces the first and destroys it, so references to the
  // old window dangle.
  FakeWindow& add_window(const std::string& label) {
    auto& slot = windows_[label];
    slot = std::make_unique<FakeWindow>(*this, label);
    return *slot;
  }

  shell::Window* get_window(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }
  std::vector<shell::Window*> windows() override {
    std::vector<shell::Window*> all;
    for (auto& [label, window] : windows_) all.push_back(window.get());
    return all;
  }
  const std::vector<std::string>& args() const override { return arguments_; }
  shell::StateStore& state() override { return state_; }
  shell::Status create_tray(shell::TraySpec spec) override {
    // A non-empty tray_error fails the call and leaves tray unset.
    if (!tray_error.empty()) return shell::Status::failure(tray_error);
    tray = std::move(spec);
    return shell::Status::success();
  }
  // Only the label is taken from the settings.
  shell::Window* create_window(const shell::WindowSettings& settings) override {
    return &add_window(settings.label);
  }
  shell::Status save_window_state() override {
    ++saves;
    return shell::Status::success();
  }
  void exit(int code) override { exit_code = code; }
  const std::vector<shell::Service*>& services() const override { return services_; }

  std::optional<shell::TraySpec> tray;
  std::string tray_error;
  int saves = 0;
  std::optional<int> exit_code;

 private:
  std::vector<std::string> arguments_;
  std::map<std::string, std::unique_ptr<FakeWindow>> windows_;
  shell::StateStore state_;
  // Nothing in this class adds to it, so services() is always empty.
  std::vector<shell::Service*> services_;
};

// Defined here because turning FakeApp& into AppHandle& needs FakeApp to be a complete type.
inline shell::AppHandle& FakeWindow::app() { return app_; }

class FakeTrayIcon final : public shell::TrayIcon {
 public:
  explicit FakeTrayIcon(FakeApp& app) : app_(app) {}
  const std::string& id() const override { return id_; }
  shell::AppHandle& app() override { return app_; }

 private:
  FakeApp& app_;
  std::string id_ = "tray";
};

}  // namespace tavrel::testing
