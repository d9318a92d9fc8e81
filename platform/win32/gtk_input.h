// The desktop front's signal handlers: what a person does to a widget, turned into the input
// every front gives (win32_front.h). `data` is the HWND the widget stands for. Used by
// gtk_mirror.cpp only.
#pragma once

#include <gtk/gtk.h>

namespace win32::detail::gtkfront {

// A push button pressed with the mouse (keys never reach GTK's own button handling).
void OnClicked(GtkButton *button, gpointer data);
// A check box clicked.
void OnToggled(GtkToggleButton *button, gpointer data);
// A mouse button in an edit field or a combo box's field: focuses the control in the model.
gboolean OnFieldPress(GtkWidget *widget, GdkEventButton *event, gpointer data);
// An item chosen from a combo box's list.
void OnComboChanged(GtkComboBox *combo, gpointer data);
// The close box of a top-level window.
gboolean OnDelete(GtkWidget *window, GdkEvent *event, gpointer data);
// Every key pressed in a top-level window.
gboolean OnKey(GtkWidget *window, GdkEventKey *event, gpointer data);
// The desktop minimised or restored a window.
gboolean OnWindowState(GtkWidget *window, GdkEventWindowState *event, gpointer data);

}  // namespace win32::detail::gtkfront
