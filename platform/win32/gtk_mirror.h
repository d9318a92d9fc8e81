// The desktop front's picture of the window model: one GTK window per visible top-level
// window, one native widget per control. Sync() brings the widgets in line with the model;
// the widgets' signals become win32::input calls. Used by gtk_front.cpp only.
#pragma once

#include <gtk/gtk.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "wnd_internal.h"

namespace win32::detail::gtkfront {

// GTK pixels per model pixel, from the dialog font's average character width and height.
struct Scale {
  double x = 1.0;
  double y = 1.0;
};

struct Control {
  HWND hwnd = nullptr;
  Kind kind = Kind::kOther;
  GtkWidget *outer = nullptr;  // what sits in the window's GtkFixed
  GtkWidget *inner = nullptr;  // what takes the focus
  RECT rect{-1, -1, -1, -1};
  DWORD style = 0xFFFFFFFFu;
  std::string text;
  bool textKnown = false;
  size_t caret = static_cast<size_t>(-1);
  size_t anchor = static_cast<size_t>(-1);
  std::vector<std::string> items;
  int cursel = -2;
  HICON icon = nullptr;
};

struct Top {
  HWND hwnd = nullptr;
  GtkWidget *window = nullptr;
  GtkWidget *fixed = nullptr;
  Scale scale;
  std::string title;
  bool titleKnown = false;
  HWND owner = nullptr;
  HICON big = nullptr;
  HICON small = nullptr;
  bool iconic = false;  // as the desktop last showed it
  RECT client{-1, -1, -1, -1};
  std::map<HWND, Control> controls;
};

class Mirror {
 public:
  // Brings every GTK window and widget in line with the window model.
  void Sync();
  // Destroys every GTK window (the program is done with the window system).
  void DestroyAll();
  // The widget of a control, or of a top-level window; nullptr when it has none.
  GtkWidget *ControlWidget(HWND control) const;
  GtkWidget *WindowWidget(HWND window) const;
  // True while Sync() changes widgets: signals they raise are not the user's.
  bool Syncing() const { return syncing_; }
  const Control *FindControl(HWND control) const;

 private:
  void SyncTop(Top &top, const Window &w);
  void SyncControls(Top &top, const Window &parent, int originX, int originY);
  void SyncControl(Top &top, Control &c, const Window &w, int originX, int originY);
  void SyncFocus();
  Top &Create(const Window &w);

  std::map<HWND, Top> tops_;
  bool syncing_ = false;
  HWND presented_ = nullptr;
};

// The one mirror of the process (signal handlers reach it here).
Mirror &TheMirror();

}  // namespace win32::detail::gtkfront
