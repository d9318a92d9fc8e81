// What a person does to the desktop front's widgets, as input to the window model. Keys are
// taken at the top-level window before any widget sees them: focus moves, default buttons and
// typing all happen in the model, as on the other fronts, and the widgets only show the result.
#include "gtk_input.h"

#include <gdk/gdkkeysyms.h>

#include "gtk_mirror.h"
#include "win32_front.h"
#include "win32_text.h"

namespace win32::detail::gtkfront {
namespace {

HWND Hwnd(gpointer data) { return reinterpret_cast<HWND>(data); }

bool Ours() { return !TheMirror().Syncing(); }

// The virtual key of a GDK key, or 0 for a key that types a character or does nothing.
int VirtualKeyOf(guint keyval) {
  switch (keyval) {
    case GDK_KEY_Tab:
    case GDK_KEY_ISO_Left_Tab:
    case GDK_KEY_KP_Tab: return VK_TAB;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter: return VK_RETURN;
    case GDK_KEY_Escape: return VK_ESCAPE;
    case GDK_KEY_space:
    case GDK_KEY_KP_Space: return VK_SPACE;
    case GDK_KEY_BackSpace: return VK_BACK;
    case GDK_KEY_Delete:
    case GDK_KEY_KP_Delete: return VK_DELETE;
    case GDK_KEY_Left:
    case GDK_KEY_KP_Left: return VK_LEFT;
    case GDK_KEY_Right:
    case GDK_KEY_KP_Right: return VK_RIGHT;
    case GDK_KEY_Up:
    case GDK_KEY_KP_Up: return VK_UP;
    case GDK_KEY_Down:
    case GDK_KEY_KP_Down: return VK_DOWN;
    case GDK_KEY_Home:
    case GDK_KEY_KP_Home: return VK_HOME;
    case GDK_KEY_End:
    case GDK_KEY_KP_End: return VK_END;
    case GDK_KEY_F4: return VK_F4;
    default: return 0;
  }
}

}  // namespace

void OnClicked(GtkButton *, gpointer data) {
  if (Ours()) input::Click(Hwnd(data));
}

void OnToggled(GtkToggleButton *, gpointer data) {
  if (Ours()) input::Click(Hwnd(data));
}

gboolean OnFieldPress(GtkWidget *, GdkEventButton *event, gpointer data) {
  if (event->type == GDK_BUTTON_PRESS && event->button == 1 && Ours()) {
    // Into the field, away from a combo box's drop-down button.
    input::ClickAt(Hwnd(data), kCellW / 2, kCellH / 2);
  }
  return TRUE;  // the model places the caret; GTK's own selection would only disagree
}

void OnComboChanged(GtkComboBox *combo, gpointer data) {
  if (!Ours()) return;
  HWND hwnd = Hwnd(data);
  Window *w = Find(hwnd);
  int chosen = gtk_combo_box_get_active(combo);
  if (!w || chosen < 0 || chosen == w->combo.cursel) return;
  // As a person choosing from the model's own list would: focus the field, open the list, walk
  // to the item, take it. The model sends its notifications once, as for that person.
  int from = w->combo.cursel;
  input::ClickAt(hwnd, kCellW / 2, kCellH / 2);
  input::Key(VK_F4);
  if (from < 0) {
    input::Key(VK_DOWN);
    from = 0;
  }
  for (int i = from; i < chosen; ++i) input::Key(VK_DOWN);
  for (int i = from; i > chosen; --i) input::Key(VK_UP);
  input::Key(VK_RETURN);
}

gboolean OnDelete(GtkWidget *, GdkEvent *, gpointer data) {
  input::Close(Hwnd(data));
  return TRUE;  // the window goes when the program destroys it
}

gboolean OnKey(GtkWidget *, GdkEventKey *event, gpointer data) {
  HWND top = Hwnd(data);
  HWND focus = GetFocus();
  HWND target = focus ? TopLevelOf(focus) : GetActiveWindow();
  // Keys typed into a window that a modal dialog has disabled go nowhere.
  if (target != top) {
    gdk_display_beep(gdk_display_get_default());
    return TRUE;
  }
  if (event->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK)) return TRUE;
  if (int vk = VirtualKeyOf(event->keyval)) {
    bool shift = (event->state & GDK_SHIFT_MASK) || event->keyval == GDK_KEY_ISO_Left_Tab;
    input::Key(vk, shift);
    return TRUE;
  }
  gunichar u = gdk_keyval_to_unicode(event->keyval);
  if (u >= 0x20 && u != 0x7F) {
    char utf8[8] = {};
    int n = g_unichar_to_utf8(u, utf8);
    input::Chars(Utf8ToAnsi(std::string_view(utf8, static_cast<size_t>(n))));
  }
  return TRUE;
}

gboolean OnWindowState(GtkWidget *, GdkEventWindowState *event, gpointer data) {
  if (!(event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) || !Ours()) return FALSE;
  HWND hwnd = Hwnd(data);
  Window *w = Find(hwnd);
  bool iconic = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  if (!w || w->iconic == iconic) return FALSE;
  if (iconic) {
    input::Minimise(hwnd);
  } else {
    input::Restore(hwnd);
  }
  return FALSE;
}

}  // namespace win32::detail::gtkfront
