// The desktop front: GTK's events are taken whenever the program asks for input, and the widgets
// are brought in line with the window model after each change.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>

#include "gtk_mirror.h"
#include "win32_front.h"
#include "win32_gtk.h"
#include "wnd_internal.h"

namespace win32 {
namespace gtk {
namespace {

using Clock = std::chrono::steady_clock;
using detail::gtkfront::TheMirror;

class GtkFront final : public Front {
 public:
  GtkFront() {
    // Wakes a waiting GetMessageA now and then, as the other fronts' waits do.
    tick_ = g_timeout_add(
        50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  }
  ~GtkFront() override { Shutdown(); }

  void CollectInput() override {
    // Busy loops poll many thousand times a second; the desktop is looked at every few ms.
    auto now = Clock::now();
    if (now - lastLook_ < std::chrono::milliseconds(5)) return;
    lastLook_ = now;
    Pump();
  }

  bool WaitForInput() override {
    if (dirty_) Show();
    g_main_context_iteration(nullptr, TRUE);
    lastLook_ = Clock::time_point{};
    Pump();
    return true;
  }

  void Invalidate() override { dirty_ = true; }

  void Beep() override { gdk_display_beep(gdk_display_get_default()); }

  void Shutdown() override {
    if (tick_) g_source_remove(tick_);
    tick_ = 0;
    TheMirror().DestroyAll();
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    gdk_display_flush(gdk_display_get_default());
  }

  // Takes the desktop's events, shows the model, runs the hook.
  void Pump() {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    if (dirty_) Show();
    detail::RunInputHook(hook_, inHook_);
  }

  void Show() {
    dirty_ = false;
    TheMirror().Sync();
    gdk_display_flush(gdk_display_get_default());
  }

  std::function<void()> hook_;

 private:
  bool dirty_ = true;
  bool inHook_ = false;
  guint tick_ = 0;
  Clock::time_point lastLook_{};
};

GtkFront *Current() { return dynamic_cast<GtkFront *>(&CurrentFront()); }

bool NonEmpty(const char *name) {
  const char *v = std::getenv(name);
  return v && *v;
}

}  // namespace

bool DisplayAvailable() {
  static int state = -1;
  if (state < 0) {
    state = 0;
    if (NonEmpty("DISPLAY") || NonEmpty("WAYLAND_DISPLAY")) {
      // The program's own locale stays as it was: its texts are code page 932 whatever it is.
      gtk_disable_setlocale();
      state = gtk_init_check(nullptr, nullptr) ? 1 : 0;
    }
  }
  return state == 1;
}

bool Use() {
  if (!DisplayAvailable()) return false;
  UseFront(std::make_unique<GtkFront>());
  return true;
}

void SetInputHook(std::function<void()> hook) {
  if (GtkFront *f = Current()) f->hook_ = std::move(hook);
}

std::optional<Box> ControlBox(HWND control) {
  GtkWidget *widget = TheMirror().ControlWidget(control);
  if (!widget || !gtk_widget_get_mapped(widget)) return std::nullopt;
  GtkWidget *top = gtk_widget_get_toplevel(widget);
  int x = 0, y = 0;
  if (!gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y)) return std::nullopt;
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  return Box{x, y, a.width, a.height};
}

bool ListOpen(HWND combo) {
  GtkWidget *widget = TheMirror().ControlWidget(combo);
  if (!widget || !GTK_IS_COMBO_BOX(widget)) return false;
  gboolean shown = FALSE;
  g_object_get(widget, "popup-shown", &shown, nullptr);
  return shown;
}

bool SavePicture(HWND window, const std::string &path) {
  if (GtkFront *f = Current()) f->Pump();
  GtkWidget *widget = TheMirror().WindowWidget(window);
  if (!widget || !gtk_widget_get_mapped(widget)) return false;
  GdkWindow *gdkWindow = gtk_widget_get_window(widget);
  // The whole window is painted once more before the picture is read back from the display, so
  // the picture holds what the widgets show now. A display that never paints gives up after a
  // while and the picture shows what it has.
  GdkFrameClock *clock = gdk_window_get_frame_clock(gdkWindow);
  bool painted = false;
  gulong handler =
      g_signal_connect_swapped(clock, "after-paint", G_CALLBACK(+[](bool *flag) { *flag = true; }), &painted);
  gdk_window_invalidate_rect(gdkWindow, nullptr, TRUE);
  gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_PAINT);
  gint64 giveUp = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
  while (!painted && g_get_monotonic_time() < giveUp)
    g_main_context_iteration(nullptr, FALSE) || (g_usleep(1000), true);
  g_signal_handler_disconnect(clock, handler);
  gdk_display_sync(gdk_display_get_default());
  GdkPixbuf *picture =
      gdk_pixbuf_get_from_window(gdkWindow, 0, 0, gdk_window_get_width(gdkWindow), gdk_window_get_height(gdkWindow));
  if (!picture) return false;
  bool saved = gdk_pixbuf_save(picture, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(picture);
  return saved;
}

}  // namespace gtk

std::unique_ptr<Front> MakeGtkFront() {
  if (!gtk::DisplayAvailable()) return nullptr;
  return std::make_unique<gtk::GtkFront>();
}

}  // namespace win32

#if defined(__SANITIZE_ADDRESS__)
// The toolkit and the libraries under it keep caches and type tables for the life of the
// process; they are not the program's leaks.
extern "C" const char *__lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
         "leak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\nleak:libharfbuzz.so\nleak:libX11.so\n"
         "leak:libatk\nleak:libgdk_pixbuf\nleak:libdbus-1.so\n";
}
#endif
