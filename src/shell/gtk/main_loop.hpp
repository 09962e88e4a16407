#pragma once
// The GLib glue both GTK pieces of the shell need: handing work to the main
// loop from any thread, and passing typed callbacks to GObject signals.
#include <glib-object.h>

#include <functional>
#include <utility>

namespace nimbolane::shell {

// Whether the calling thread is the one running the GLib main loop.
inline bool on_main_loop() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

// Hands `fn` to the GLib main loop; safe from any thread.
inline void run_on_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// GObject signals take untyped callbacks; the signal's own signature is what the lambda declares.
template <typename Fn>
GCallback to_gcallback(Fn* fn) {
  return reinterpret_cast<GCallback>(fn);
}

}  // namespace nimbolane::shell
