#pragma once

// Owning pointers for GLib and GObject memory, so every handle is released once.

#include <glib-object.h>

#include <memory>

namespace tavrel::shell {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

struct GErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GBytesUnref {
  void operator()(GBytes* b) const {
    if (b) g_bytes_unref(b);
  }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

struct GMainContextUnref {
  void operator()(GMainContext* c) const {
    if (c) g_main_context_unref(c);
  }
};
using GMainContextPtr = std::unique_ptr<GMainContext, GMainContextUnref>;

// Releases the holder's reference; a source still attached stays with its context until it is
// destroyed there.
struct GSourceUnref {
  void operator()(GSource* s) const {
    if (s) g_source_unref(s);
  }
};
using GSourcePtr = std::unique_ptr<GSource, GSourceUnref>;

}  // namespace tavrel::shell
