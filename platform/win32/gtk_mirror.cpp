// The desktop front's widgets: made, placed and updated from the window model.
#include "gtk_mirror.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "gtk_input.h"
#include "win32_resources.h"
#include "win32_text.h"

namespace win32::detail::gtkfront {
namespace {

// The HWND travels as the signal's user data, and the input handlers cast it back.
gpointer Ptr(HWND h) { return reinterpret_cast<gpointer>(h); }

// Texts as GTK shows them: UTF-8, lines ending in "\n".
std::string Shown(std::string_view ansi) {
  // The text is converted to UTF-8 first. Then each "\r" that is directly followed by "\n" is
  // dropped, so "a\r\nb" becomes "a\nb" while a lone "\r" stays.
  std::string utf8 = AnsiToUtf8(ansi);
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i)
    if (!(utf8[i] == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n')) out += utf8[i];
  return out;
}

// "&x" marks a mnemonic and "&&" is a plain "&"; GTK marks mnemonics with "_".
std::string Prefixed(std::string_view ansi, bool mnemonics) {
  // With mnemonics, "&Save && Exit" becomes "_Save & Exit", and a plain "_" is doubled so GTK does
  // not take it as a mnemonic. Without mnemonics, "&x" shows as "x" and underscores stay as they
  // are. An "&" at the very end is kept.
  std::string utf8 = Shown(ansi);
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    char c = utf8[i];
    if (c == '&' && i + 1 < utf8.size()) {
      ++i;
      if (utf8[i] != '&' && mnemonics) out += '_';
      out += utf8[i] == '_' && mnemonics ? "__" : std::string(1, utf8[i]);
    } else if (c == '_' && mnemonics) {
      out += "__";
    } else {
      out += c;
    }
  }
  return out;
}

// Characters (not bytes) before byte `index` of an ANSI text, as GTK counts them.
int CharOffset(const std::string &ansi, size_t index) {
  // The index is clamped and moved back to a character start. The prefix is then shown as GTK
  // would show it and counted in UTF-8 characters: "ab\r\nc" at index 5 becomes "ab\nc", which is
  // 4 characters.
  index = CharStartAtOrBefore(ansi, std::min(index, ansi.size()));
  std::string shown = Shown(std::string_view(ansi).substr(0, index));
  return static_cast<int>(g_utf8_strlen(shown.c_str(), static_cast<gssize>(shown.size())));
}

// The standard 16-colour palette of icon images.
constexpr guint8 kPalette[16][3] = {{0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0},
                                    {0, 0, 128},     {128, 0, 128}, {0, 128, 128}, {192, 192, 192},
                                    {128, 128, 128}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
                                    {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};

GdkPixbuf *PixbufOf(const IconImage &image) {
  // The function returns nullptr unless the pixel count is exactly width times height, so the
  // loops below never read past the pixels. The caller owns the returned pixbuf.
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height))
    return nullptr;
  GdkPixbuf *pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height);
  guchar *rows = gdk_pixbuf_get_pixels(pb);
  // Rows are addressed through the rowstride, which can be wider than 4 bytes per pixel times the
  // width.
  int stride = gdk_pixbuf_get_rowstride(pb);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      uint8_t index = image.pixels[static_cast<size_t>(y * image.width + x)];
      guchar *p = rows + y * stride + x * 4;
      // Indexes of 16 and above become fully transparent; all others are opaque colours from the
      // palette.
      bool clear = index >= 16;
      p[0] = clear ? 0 : kPalette[index][0];
      p[1] = clear ? 0 : kPalette[index][1];
      p[2] = clear ? 0 : kPalette[index][2];
      p[3] = clear ? 0 : 255;
    }
  }
  return pb;
}

// Stock icons show as the desktop's own dialog icons.
const char *StockIconName(HICON icon) {
  const IconObject *o = FindIcon(icon);
  // Icons that are not stock get no name, and the caller draws their pixels instead. Stock ids
  // that are not listed get a generic application icon.
  if (!o || !o->stock) return nullptr;
  switch (o->resourceId) {
    case 32513: return "dialog-error";
    case 32514: return "dialog-question";
    case 32515: return "dialog-warning";
    case 32516: return "dialog-information";
    default: return "application-x-executable";
  }
}

// The family list a dialog's font asks for: its own face first, then Japanese faces a Linux
// desktop has, so that Japanese text never falls back to a font without it.
std::string FontFamilies(const Window &w) {
  // The name goes into a style sheet: characters that would end its string or rule are dropped.
  std::string own;
  for (char c : AnsiToUtf8(w.fontName))
    if (c != '"' && c != '\\' && c != ';' && c != '{' && c != '}' && static_cast<unsigned char>(c) >= 0x20) own += c;
  std::string list;
  if (!own.empty()) list = "\"" + own + "\", ";
  // For a face named "Foo", the result is "\"Foo\", \"VL Gothic\", ...". An empty or fully
  // filtered name leaves only the fallback faces.
  return list + "\"VL Gothic\", \"Noto Sans Mono CJK JP\", \"IPAGothic\", monospace";
}

// Sizes outside 1 to 72 points fall back to 9.
int FontPoints(const Window &w) { return w.fontPoints > 0 && w.fontPoints <= 72 ? w.fontPoints : 9; }

// Dialog units from the font: a unit across is a quarter of the average width of the Latin
// letters, a unit down an eighth of the line height, as the home platform measures them. The
// window measures with the font its style gives it, the one its widgets draw with.
Scale ScaleOf(GtkWidget *window) {
  // The layout uses the window's style, so the font class added in Create must already be there
  // when this runs.
  PangoLayout *layout = gtk_widget_create_pango_layout(window, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  int width = 0, height = 0;
  pango_layout_get_pixel_size(layout, &width, &height);
  // A line holds its underscores too, which some Japanese faces draw below their descent.
  pango_layout_set_text(layout, "_|", -1);
  PangoRectangle ink, logical;
  pango_layout_get_pixel_extents(layout, &ink, &logical);
  // The height grows to cover the underscore's ink whenever that ink reaches below the logical
  // line.
  height = std::max(height, ink.y + ink.height + 1);
  g_object_unref(layout);
  // The 52 letters are measured, so width / 26 is twice the average letter width, and (x + 1) / 2
  // rounds it. A width of 364 gives (14 + 1) / 2 = 7.5 pixels. A failed measurement falls back to
  // 6 across and 13 down.
  double baseX = width > 0 ? (width / 26.0 + 1) / 2 : 6;
  double baseY = height > 0 ? height : 13;
  return Scale{baseX / 4.0 / kPxPerDluX, baseY / 8.0 / kPxPerDluY};
}

// One style class per dialog font; the font reaches every widget of the window by inheritance.
const char *FontClass(const Window &w) {
  // One style class is kept per family list and size. The returned c_str stays valid because map
  // entries never move and are never removed.
  static std::map<std::string, std::string> classes;
  std::string key = FontFamilies(w) + "|" + std::to_string(FontPoints(w));
  auto it = classes.find(key);
  if (it != classes.end()) return it->second.c_str();
  std::string name = "slotrw-font-" + std::to_string(classes.size());
  std::string css =
      "." + name + " { font-family: " + FontFamilies(w) + "; font-size: " + std::to_string(FontPoints(w)) + "pt; }";
  GtkCssProvider *provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The screen keeps the provider after it is added, so the local reference can be dropped.
  g_object_unref(provider);
  return classes.emplace(key, name).first->second.c_str();
}

// Controls keep the sizes of their template: the theme's paddings would make them outgrow it.
void InstallTightStyle() {
  // Installed once per process, on the first top-level window that is created.
  static bool done = false;
  if (done) return;
  done = true;
  const char *css =
      ".slotrw button { padding: 0 4px; min-height: 0; min-width: 0; }\n"
      ".slotrw button.suggested-action { font-weight: bold; }\n"
      ".slotrw entry { min-height: 0; padding: 0 3px; }\n"
      ".slotrw combobox button { padding: 0 2px; min-height: 0; }\n"
      ".slotrw frame > label { padding: 0 2px; }\n";
  GtkCssProvider *provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// outer is the widget placed in the window's fixed container, and inner is the one that takes
// text, selection and focus. They differ for multi-line edits, whose text view sits in a scrolled
// window, and for editable combo boxes, whose entry sits inside the combo. Other kinds leave outer
// null and get no widget.
void MakeWidget(Control &c, const Window &w) {
  switch (w.kind) {
    case Kind::kPushButton:
      c.outer = c.inner = gtk_button_new_with_label("");
      gtk_button_set_use_underline(GTK_BUTTON(c.inner), TRUE);
      g_signal_connect(c.inner, "clicked", G_CALLBACK(OnClicked), Ptr(c.hwnd));
      break;
    case Kind::kCheckBox:
      c.outer = c.inner = gtk_check_button_new_with_label("");
      gtk_button_set_use_underline(GTK_BUTTON(c.inner), TRUE);
      g_signal_connect(c.inner, "toggled", G_CALLBACK(OnToggled), Ptr(c.hwnd));
      break;
    case Kind::kGroupBox: c.outer = c.inner = gtk_frame_new(""); break;
    case Kind::kStatic:
      if ((w.style & SS_TYPEMASK) == SS_ICON) {
        c.outer = c.inner = gtk_image_new();
      } else {
        c.outer = c.inner = gtk_label_new("");
        DWORD align = w.style & SS_TYPEMASK;
        gtk_label_set_xalign(GTK_LABEL(c.inner), align == SS_RIGHT ? 1.0f : align == SS_CENTER ? 0.5f : 0.0f);
        gtk_label_set_yalign(GTK_LABEL(c.inner), 0.0f);
      }
      break;
    case Kind::kEdit:
      if (w.style & ES_MULTILINE) {
        c.outer = gtk_scrolled_window_new(nullptr, nullptr);
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(c.outer), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
        if (w.style & WS_BORDER) gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(c.outer), GTK_SHADOW_IN);
        c.inner = gtk_text_view_new();
        // The model wraps its lines at the pane's width; the widget does the same with its own font.
        gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(c.inner), GTK_WRAP_WORD_CHAR);
        // The widget is not editable: typing goes through the model and the widget only shows the
        // result. Its cursor stays visible so the model's caret can be seen.
        gtk_text_view_set_editable(GTK_TEXT_VIEW(c.inner), FALSE);
        gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(c.inner), TRUE);
        gtk_container_add(GTK_CONTAINER(c.outer), c.inner);
      } else {
        c.outer = c.inner = gtk_entry_new();
        gtk_editable_set_editable(GTK_EDITABLE(c.inner), FALSE);
        gtk_entry_set_has_frame(GTK_ENTRY(c.inner), (w.style & WS_BORDER) ? TRUE : FALSE);
        // A width of one character keeps the entry's natural width from growing beyond the
        // template's size.
        gtk_entry_set_width_chars(GTK_ENTRY(c.inner), 1);
      }
      gtk_widget_add_events(c.inner, GDK_BUTTON_PRESS_MASK);
      g_signal_connect(c.inner, "button-press-event", G_CALLBACK(OnFieldPress), Ptr(c.hwnd));
      break;
    case Kind::kCombo: {
      // The low two style bits choose the combo type. Only drop-down and simple combos get an
      // entry field.
      bool editable = (w.style & 3) == CBS_DROPDOWN || (w.style & 3) == CBS_SIMPLE;
      c.outer = c.inner = editable ? gtk_combo_box_text_new_with_entry() : gtk_combo_box_text_new();
      if (editable) {
        GtkWidget *entry = gtk_bin_get_child(GTK_BIN(c.inner));
        gtk_editable_set_editable(GTK_EDITABLE(entry), FALSE);
        gtk_entry_set_width_chars(GTK_ENTRY(entry), 1);
        gtk_widget_add_events(entry, GDK_BUTTON_PRESS_MASK);
        g_signal_connect(entry, "button-press-event", G_CALLBACK(OnFieldPress), Ptr(c.hwnd));
        c.inner = entry;
      }
      g_signal_connect(c.outer, "changed", G_CALLBACK(OnComboChanged), Ptr(c.hwnd));
      break;
    }
    default: break;
  }
}

void SyncText(Control &c, const Window &w) {
  // textKnown is false on a new control, so its text is always filled in on the first sync, even
  // when the model's text equals the cached one.
  bool textChanged = !c.textKnown || c.text != w.text;
  bool defChanged = (c.style & BS_TYPEMASK) != (w.style & BS_TYPEMASK);
  switch (w.kind) {
    case Kind::kPushButton:
    case Kind::kCheckBox:
      if (textChanged) gtk_button_set_label(GTK_BUTTON(c.inner), Prefixed(w.text, true).c_str());
      if (w.kind == Kind::kPushButton && defChanged) {
        GtkStyleContext *style = gtk_widget_get_style_context(c.inner);
        if ((w.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) {
          gtk_style_context_add_class(style, GTK_STYLE_CLASS_SUGGESTED_ACTION);
        } else {
          gtk_style_context_remove_class(style, GTK_STYLE_CLASS_SUGGESTED_ACTION);
        }
      }
      if (w.kind == Kind::kCheckBox) {
        // The check state is read from the model and set only when it differs. The toggled signal
        // this fires is ignored by OnToggled because the mirror is syncing.
        bool checked = SendMessageA(w.handle, BM_GETCHECK, 0, 0) == BST_CHECKED;
        if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(c.inner)) != checked)
          gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(c.inner), checked);
      }
      break;
    case Kind::kGroupBox:
      if (textChanged) gtk_frame_set_label(GTK_FRAME(c.inner), Prefixed(w.text, false).c_str());
      break;
    case Kind::kStatic:
      if (GTK_IS_IMAGE(c.inner)) {
        // The image is rebuilt only when the icon handle changes. A stock icon's desktop name is
        // preferred, and otherwise the 32-pixel image is used. The pixbuf is released after the
        // image takes it.
        if (c.icon != w.staticIcon) {
          c.icon = w.staticIcon;
          if (const char *name = StockIconName(w.staticIcon)) {
            gtk_image_set_from_icon_name(GTK_IMAGE(c.inner), name, GTK_ICON_SIZE_DIALOG);
          } else if (const IconImage *image = IconImageOf(w.staticIcon, 32)) {
            if (GdkPixbuf *pb = PixbufOf(*image)) {
              gtk_image_set_from_pixbuf(GTK_IMAGE(c.inner), pb);
              g_object_unref(pb);
            }
          }
        }
      } else if (textChanged) {
        // With SS_NOPREFIX every "&" shows as it is; otherwise "&" prefixes are resolved without
        // mnemonic underlines.
        gtk_label_set_text(GTK_LABEL(c.inner),
                           (w.style & SS_NOPREFIX) ? Shown(w.text).c_str() : Prefixed(w.text, false).c_str());
      }
      break;
    case Kind::kEdit: {
      bool caretChanged = c.caret != w.edit.caret || c.anchor != w.edit.anchor;
      if (GTK_IS_TEXT_VIEW(c.inner)) {
        GtkTextBuffer *buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(c.inner));
        if (textChanged) gtk_text_buffer_set_text(buffer, Shown(w.text).c_str(), -1);
        if (textChanged || caretChanged) {
          GtkTextIter caret, anchor;
          // Byte positions are turned into GTK character offsets. The insert mark goes to the
          // caret and the selection bound to the anchor, so an empty selection shows only the
          // cursor.
          gtk_text_buffer_get_iter_at_offset(buffer, &caret, CharOffset(w.text, w.edit.caret));
          gtk_text_buffer_get_iter_at_offset(buffer, &anchor, CharOffset(w.text, w.edit.anchor));
          gtk_text_buffer_select_range(buffer, &caret, &anchor);
          // The view follows the caret, as the model's pane does.
          gtk_text_view_scroll_mark_onscreen(GTK_TEXT_VIEW(c.inner), gtk_text_buffer_get_insert(buffer));
        }
      } else {
        if (textChanged) gtk_entry_set_text(GTK_ENTRY(c.inner), Shown(w.text).c_str());
        if (textChanged || caretChanged)
          gtk_editable_select_region(GTK_EDITABLE(c.inner), CharOffset(w.text, w.edit.anchor),
                                     CharOffset(w.text, w.edit.caret));
      }
      c.caret = w.edit.caret;
      c.anchor = w.edit.anchor;
      break;
    }
    case Kind::kCombo: {
      std::vector<std::string> items;
      for (const auto &item : w.combo.items) items.push_back(item.text);
      if (items != c.items) {
        gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(c.outer));
        for (const auto &item : items) gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(c.outer), Shown(item).c_str());
        c.items = items;
        // Rebuilding the list clears the active item, and -2 makes the test below set it again
        // from the model.
        c.cursel = -2;
      }
      if (c.cursel != w.combo.cursel) {
        gtk_combo_box_set_active(GTK_COMBO_BOX(c.outer), w.combo.cursel);
        c.cursel = w.combo.cursel;
        // Setting the active item also changes the entry's text, so the model's text is written
        // back after it.
        textChanged = true;
      }
      if (GTK_IS_ENTRY(c.inner) && textChanged) gtk_entry_set_text(GTK_ENTRY(c.inner), Shown(w.text).c_str());
      break;
    }
    default: break;
  }
  // The text cache is updated for every kind, including those that do not show text.
  c.text = w.text;
  c.textKnown = true;
}

}  // namespace

Mirror &TheMirror() {
  // The mirror is allocated once and never deleted.
  static Mirror *m = new Mirror;
  return *m;
}

GtkWidget *Mirror::WindowWidget(HWND window) const {
  auto it = tops_.find(window);
  return it == tops_.end() ? nullptr : it->second.window;
}

const Control *Mirror::FindControl(HWND control) const {
  // Each control is looked up in every top-level window's table in turn, and nullptr is returned
  // when none has it.
  for (const auto &[h, top] : tops_) {
    auto it = top.controls.find(control);
    if (it != top.controls.end()) return &it->second;
  }
  return nullptr;
}

GtkWidget *Mirror::ControlWidget(HWND control) const {
  const Control *c = FindControl(control);
  return c ? c->outer : nullptr;
}

void Mirror::DestroyAll() {
  // syncing_ is set while widgets are destroyed, so handlers that check it ignore the signals
  // destruction sets off.
  syncing_ = true;
  for (auto &[h, top] : tops_) gtk_widget_destroy(top.window);
  tops_.clear();
  presented_ = nullptr;
  syncing_ = false;
}

Top &Mirror::Create(const Window &w) {
  InstallTightStyle();
  // Create is called only for a handle that is not yet in tops_, so this inserts a new entry.
  Top &top = tops_[w.handle];
  top.hwnd = w.handle;
  top.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkStyleContext *style = gtk_widget_get_style_context(top.window);
  gtk_style_context_add_class(style, "slotrw");
  gtk_style_context_add_class(style, FontClass(w));
  // The scale is measured after the font class is added, so it uses the dialog's own font.
  top.scale = ScaleOf(top.window);
  // The window keeps the template's fixed layout, so it cannot be resized.
  gtk_window_set_resizable(GTK_WINDOW(top.window), FALSE);
  top.fixed = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(top.window), top.fixed);
  gtk_widget_show(top.fixed);
  g_signal_connect(top.window, "delete-event", G_CALLBACK(OnDelete), Ptr(w.handle));
  g_signal_connect(top.window, "key-press-event", G_CALLBACK(OnKey), Ptr(w.handle));
  g_signal_connect(top.window, "window-state-event", G_CALLBACK(OnWindowState), Ptr(w.handle));
  return top;
}

void Mirror::SyncTop(Top &top, const Window &w) {
  // Title, owner, icons and client size are each compared with the cached copy, so GTK is called
  // only when one of them changes.
  if (!top.titleKnown || top.title != w.text) {
    gtk_window_set_title(GTK_WINDOW(top.window), Shown(w.text).c_str());
    top.title = w.text;
    top.titleKnown = true;
  }
  if (top.owner != w.owner) {
    top.owner = w.owner;
    GtkWidget *owner = WindowWidget(w.owner);
    gtk_window_set_transient_for(GTK_WINDOW(top.window), owner ? GTK_WINDOW(owner) : nullptr);
    // A window with an owner is centred over it; one without an owner is centred on the screen.
    gtk_window_set_position(GTK_WINDOW(top.window), owner ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  }
  if (top.big != w.bigIcon || top.small != w.smallIcon) {
    top.big = w.bigIcon;
    top.small = w.smallIcon;
    GList *list = nullptr;
    const IconImage *images[] = {IconImageOf(w.bigIcon, 32), IconImageOf(w.smallIcon, 16)};
    for (const IconImage *image : images)
      if (image)
        if (GdkPixbuf *pb = PixbufOf(*image)) list = g_list_append(list, pb);
    gtk_window_set_icon_list(GTK_WINDOW(top.window), list);
    // Freeing the list drops the references PixbufOf returned; the window keeps its own.
    g_list_free_full(list, g_object_unref);
  }
  // Disabling the fixed container greys out every control of the window at once.
  gtk_widget_set_sensitive(top.fixed, (w.style & WS_DISABLED) ? FALSE : TRUE);
  RECT client = ClientRect(w);
  if (client.right != top.client.right || client.bottom != top.client.bottom) {
    top.client = client;
    // The client size in model units is multiplied by the window's scale to get pixels.
    gtk_widget_set_size_request(top.fixed, static_cast<int>(std::lround(client.right * top.scale.x)),
                                static_cast<int>(std::lround(client.bottom * top.scale.y)));
  }
  // Controls are synced before the window is first shown, so the window appears with its contents.
  // Iconifying comes after showing.
  SyncControls(top, w, 0, 0);
  if (!gtk_widget_get_visible(top.window)) gtk_widget_show(top.window);
  if (w.iconic != top.iconic) {
    top.iconic = w.iconic;
    if (w.iconic) {
      gtk_window_iconify(GTK_WINDOW(top.window));
    } else {
      gtk_window_deiconify(GTK_WINDOW(top.window));
    }
  }
}

void Mirror::SyncControls(Top &top, const Window &parent, int originX, int originY) {
  // Child rectangles are relative to their parent. The origin builds up through the recursion, so
  // nested controls go into the same fixed container at their absolute position.
  for (HWND child : parent.children) {
    const Window *w = Find(child);
    if (!w) continue;
    auto it = top.controls.find(child);
    if (it == top.controls.end()) {
      Control c;
      c.hwnd = child;
      c.kind = w->kind;
      MakeWidget(c, *w);
      // A window that gets no widget is skipped, and so are its children, since the recursion
      // below is not reached.
      if (!c.outer) continue;
      it = top.controls.emplace(child, c).first;
    }
    SyncControl(top, it->second, *w, originX, originY);
    SyncControls(top, *w, originX + w->rect.left, originY + w->rect.top);
  }
}

void Mirror::SyncControl(Top &top, Control &c, const Window &w, int originX, int originY) {
  RECT r{originX + w.rect.left, originY + w.rect.top, originX + w.rect.right, originY + w.rect.bottom};
  // Both edges are rounded and then subtracted, so neighbouring controls keep touching. With a
  // scale of 1.5, left 10 and right 25 give x 15 and width 38 - 15 = 23.
  int x = static_cast<int>(std::lround(r.left * top.scale.x));
  int y = static_cast<int>(std::lround(r.top * top.scale.y));
  int width = static_cast<int>(std::lround(r.right * top.scale.x)) - x;
  int height = static_cast<int>(std::lround(r.bottom * top.scale.y)) - y;
  // A negative cached left means the widget has not been put into the fixed container yet.
  if (c.rect.left < 0) {
    gtk_fixed_put(GTK_FIXED(top.fixed), c.outer, x, y);
  } else if (r.left != c.rect.left || r.top != c.rect.top) {
    gtk_fixed_move(GTK_FIXED(top.fixed), c.outer, x, y);
  }
  // A combo box's height in the template includes its list; the field keeps its natural height.
  if (w.kind == Kind::kCombo) height = -1;
  // A size is requested only when the model's size changes. A combo box asks for -1, its natural
  // height.
  if (c.rect.right - c.rect.left != r.right - r.left || c.rect.bottom - c.rect.top != r.bottom - r.top)
    gtk_widget_set_size_request(c.outer, std::max(1, width), height < 0 ? -1 : std::max(1, height));
  c.rect = r;
  // SyncText runs before c.style is updated, because it compares the previous style with the
  // model's to notice a change of default button.
  SyncText(c, w);
  c.style = w.style;
  gtk_widget_set_sensitive(c.outer, (w.style & WS_DISABLED) ? FALSE : TRUE);
  bool visible = (w.style & WS_VISIBLE) != 0;
  if (visible != static_cast<bool>(gtk_widget_get_visible(c.outer))) {
    gtk_widget_set_visible(c.outer, visible);
    // Showing only the outer widget would leave the widget inside it hidden.
    if (visible && c.inner != c.outer) gtk_widget_show_all(c.outer);
  }
}

void Mirror::SyncFocus() {
  HWND focus = GetFocus();
  // The window that should be active is the focused window's top-level, or the active window when
  // nothing has focus.
  HWND active = focus ? TopLevelOf(focus) : GetActiveWindow();
  auto top = tops_.find(active);
  if (top == tops_.end()) return;
  // The window is presented only when the active window changes, so repeated syncs do not keep
  // raising it.
  if (presented_ != active) {
    presented_ = active;
    gtk_window_present(GTK_WINDOW(top->second.window));
  }
  auto c = top->second.controls.find(focus);
  if (c == top->second.controls.end()) return;
  GtkWidget *widget = c->second.inner;
  // Focus is grabbed only when it is elsewhere and the widget can take it.
  if (gtk_window_get_focus(GTK_WINDOW(top->second.window)) != widget && gtk_widget_get_can_focus(widget))
    gtk_widget_grab_focus(widget);
}

void Mirror::Sync() {
  // syncing_ stays set for the whole pass, so signals fired by updating the widgets are not fed
  // back as input.
  syncing_ = true;
  std::vector<const Window *> shown;
  {
    State &s = S();
    // The lock is held only while the visible top-level windows are collected; the widgets are
    // updated after it is released.
    std::lock_guard guard(s.lock);
    for (auto &[h, w] : s.windows)
      if (!w->parent && (w->style & WS_VISIBLE)) shown.push_back(w.get());
  }
  // Windows shown earlier are created and synced first.
  std::sort(shown.begin(), shown.end(), [](auto *a, auto *b) { return a->shownOrder < b->shownOrder; });
  std::set<HWND> alive;
  for (const Window *w : shown) {
    alive.insert(w->handle);
    auto it = tops_.find(w->handle);
    Top &top = it == tops_.end() ? Create(*w) : it->second;
    SyncTop(top, *w);
    // Controls that are gone lose their widgets.
    for (auto c = top.controls.begin(); c != top.controls.end();) {
      // A control whose window the model no longer has loses its widget.
      if (Find(c->first)) {
        ++c;
      } else {
        gtk_widget_destroy(c->second.outer);
        c = top.controls.erase(c);
      }
    }
  }
  for (auto it = tops_.begin(); it != tops_.end();) {
    if (alive.count(it->first)) {
      ++it;
    } else {
      // presented_ is cleared when its window goes, so the next window that takes its place is
      // presented.
      if (presented_ == it->first) presented_ = nullptr;
      gtk_widget_destroy(it->second.window);
      it = tops_.erase(it);
    }
  }
  // Focus is synced last, after every top-level window and control exists.
  SyncFocus();
  syncing_ = false;
}

}  // namespace win32::detail::gtkfront
