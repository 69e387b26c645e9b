#pragma once

// The shell's interface towards the host's own logic. Nothing here names GTK or WebKit, so the
// logic in src/lib can be driven by a fake shell in tests.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavrel::shell {

// An image of width × height pixels, four bytes a pixel in R, G, B, A order.
struct RgbaImage {
  std::vector<std::uint8_t> rgba;
  int width = 0;
  int height = 0;
};

// Decodes a PNG image; nothing when it is not one. The shell provides it with the toolkit's
// image loader, so the logic needs no image library of its own.
std::optional<RgbaImage> decode_png(const unsigned char* data, std::size_t size);

// Success, or the description of what failed.
struct Status {
  std::string error;
  bool ok() const { return error.empty(); }
  static Status success() { return {}; }
  static Status failure(std::string text) { return {text.empty() ? "failed" : std::move(text)}; }
};

// One answer to a request for an address under the application's own scheme.
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // raw bytes
};

class AppHandle;
struct WindowSettings;

// A window with a web view, found by its label. Every operation answers false when it failed;
// callers that do not care ignore it.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual AppHandle& app() = 0;
  virtual bool show() = 0;
  virtual bool hide() = 0;
  virtual bool unminimize() = 0;
  virtual bool set_focus() = 0;
  virtual bool is_visible() const = 0;
  // Asks the window to close as if the user had asked: the window-event handler may refuse.
  virtual void request_close() = 0;
};

enum class WindowEventKind { CloseRequested, Destroyed, Moved, Resized, Focused, Other };

class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  WindowEventKind kind() const { return kind_; }
  // Only meaningful for CloseRequested: the window stays open.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  WindowEventKind kind_;
  bool close_prevented_ = false;
};

struct MenuItem {
  std::string id;
  std::string label;
};

struct MenuEvent {
  std::string id;
};

enum class TrayEventKind { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayEvent {
  TrayEventKind kind = TrayEventKind::Click;
  MouseButton button = MouseButton::Left;  // for clicks
  ButtonState state = ButtonState::Up;     // for clicks
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual const std::string& id() const = 0;
  virtual AppHandle& app() = 0;
};

struct TraySpec {
  std::vector<MenuItem> menu;
  std::string tooltip;
  std::optional<RgbaImage> icon;
  bool menu_on_left_click = true;
  std::function<void(AppHandle&, const MenuEvent&)> on_menu;
  std::function<void(TrayIcon&, const TrayEvent&)> on_click;
};

// Values shared by every handler for the life of the application, one per type.
class StateStore {
 public:
  template <class T, class... Args>
  T& emplace(Args&&... args) {
    auto value = std::make_shared<T>(std::forward<Args>(args)...);
    T& ref = *value;
    values_.insert_or_assign(std::type_index(typeid(T)), std::move(value));
    return ref;
  }
  template <class T>
  T* get() const {
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second).get();
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// A platform service of the shell. Services are started in registration order when the
// application is built; the first to answer an exit code ends the process there.
class Service {
 public:
  virtual ~Service() = default;
  virtual std::string_view name() const = 0;
  virtual std::optional<int> start(AppHandle&) { return std::nullopt; }
  // A window was created and is about to be shown for the first time.
  virtual void window_created(Window&) {}
  // The event loop has ended and the windows are still open.
  virtual void exiting(AppHandle&) {}
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // The open window with this label, or nullptr.
  virtual Window* get_window(std::string_view label) = 0;
  virtual std::vector<Window*> windows() = 0;
  // The process's command-line arguments, the program's own path first.
  virtual const std::vector<std::string>& args() const = 0;
  virtual StateStore& state() = 0;
  virtual Status create_tray(TraySpec spec) = 0;
  // Creates a window with a web view (hidden unless the settings say otherwise); the label must
  // not be in use. Geometry saved for the label is restored.
  virtual Window* create_window(const WindowSettings& settings) = 0;
  // Writes the size, position and maximized state of every window now.
  virtual Status save_window_state() = 0;
  // Ends the event loop; the process then exits with this code after the exit-time work.
  virtual void exit(int code) = 0;
  virtual const std::vector<Service*>& services() const = 0;

  template <class T>
  T* service() const {
    for (Service* s : services()) {
      if (auto* found = dynamic_cast<T*>(s)) return found;
    }
    return nullptr;
  }
};

// What the application is built from: the shell's own part of the host configuration.
struct WindowSettings {
  std::string label;
  std::string url;  // absolute address the web view opens
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool center = true;
  bool visible = false;
  bool resizable = true;
  bool incognito = false;  // storage of the view forgotten at exit
  // The view may only show pages of the application's own origin (and the allowed origins);
  // any other navigation, frames included, is refused.
  bool confine_to_app_origin = true;
  // The view's pages may save files (into the user's download folder); every download started
  // in a view without it is refused.
  bool downloads = false;
};

struct AppScheme {
  std::string scheme;  // "tavrel"
  std::string origin;  // "tavrel://app"
  std::function<Response(std::string_view uri)> handler;
};

struct AppConfig {
  std::string product_name;
  std::string identifier;
  std::vector<WindowSettings> windows;
  AppScheme app_scheme;
  // Extra origins (besides the app scheme's) that the main view may navigate to; the
  // development server's, in a development build.
  std::vector<std::string> allowed_origins;
  std::optional<RgbaImage> default_window_icon;
  bool developer_tools = false;
};

using SetupFn = std::function<Status(AppHandle&)>;
using WindowEventFn = std::function<void(Window&, WindowEvent&)>;

}  // namespace tavrel::shell
