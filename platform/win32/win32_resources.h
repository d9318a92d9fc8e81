// Resources of a program: dialog templates, icons and version information, registered from C++
// and looked up by integer id by DialogBoxParamA and LoadIconA.
//
// A program registers its resources before its first dialog runs, typically with static
// registrar objects in the file that holds its resource script:
//
//   static const win32::DialogResource kMain{{
//       .id = 102, .cx = 243, .cy = 226,
//       .style = DS_MODALFRAME | WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU,
//       .caption = "...", .pointSize = 9, .fontName = "...",
//       .controls = {{.className = "BUTTON", .id = 1000, .text = "...",
//                     .x = 75, .y = 49, .cx = 72, .cy = 17, .style = WS_TABSTOP}}}};
//
// All texts are code page 932 bytes. Registering an id again replaces the earlier resource.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "win32_types.h"

namespace win32 {

// One control of a dialog template. `className` is "BUTTON", "EDIT", "STATIC" or "COMBOBOX"
// (without case); the kind within a class comes from the style (BS_GROUPBOX, BS_DEFPUSHBUTTON,
// ES_MULTILINE, CBS_DROPDOWN, SS_RIGHT, ...). WS_CHILD and WS_VISIBLE are implied.
struct DialogControl {
  std::string className;
  int id = -1;
  std::string text;
  int x = 0, y = 0, cx = 0, cy = 0;  // dialog units, relative to the dialog's client area
  DWORD style = 0;
  DWORD exStyle = 0;
};

// A dialog template: position and size in dialog units, caption, font, styles and the controls
// in tab order.
struct DialogTemplate {
  int id = 0;
  int x = 0, y = 0, cx = 0, cy = 0;
  DWORD style = 0;
  DWORD exStyle = 0;
  std::string caption;
  int pointSize = 9;
  std::string fontName;
  std::vector<DialogControl> controls;
};

// One image of an icon: `width` x `height` pixels, each a colour index 0-15 of the standard
// 16-colour palette (0 black ... 7 light grey, 8 dark grey ... 15 white), rows top to bottom.
// Index 16 (kTransparent) marks a transparent pixel.
struct IconImage {
  static constexpr uint8_t kTransparent = 16;
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height entries
};

// An icon resource with its images (normally 32x32 and 16x16).
struct IconResource {
  int id = 0;
  std::vector<IconImage> images;
};

// Version information of the program.
struct VersionInfo {
  WORD fileVersion[4] = {0, 0, 0, 0};
  WORD productVersion[4] = {0, 0, 0, 0};
  WORD language = 0;  // e.g. 0x0411
  WORD codePage = 0;  // e.g. 1200
  // Named string values ("CompanyName", "FileDescription", "InternalName", ...), CP932 bytes.
  std::vector<std::pair<std::string, std::string>> strings;
};

// Registers (or replaces) a dialog template under its id.
void RegisterDialog(DialogTemplate dialog);
// Registers (or replaces) an icon under its id; false (and nothing registered) when an image's
// pixel count does not match its size or a pixel is no colour index.
bool RegisterIcon(IconResource icon);
// Sets the program's version information.
void RegisterVersionInfo(VersionInfo info);

// The registered dialog template with the id, or nullptr.
const DialogTemplate *FindDialogTemplate(int id);
// The registered icon with the id, or nullptr.
const IconResource *FindIconResource(int id);
// The registered version information, if any.
std::optional<VersionInfo> GetVersionInfo();
// Drops every registered resource (tests).
void ClearResources();

// The image of an icon handle (from LoadIconA) closest to the size, or nullptr.
const IconImage *IconImageOf(HICON icon, int size);

// Static registrars: registering at program start-up from a namespace-scope object.
struct DialogResource {
  explicit DialogResource(DialogTemplate dialog) { RegisterDialog(std::move(dialog)); }
};
struct IconResourceEntry {
  explicit IconResourceEntry(IconResource icon) { RegisterIcon(std::move(icon)); }
};
struct VersionResource {
  explicit VersionResource(VersionInfo info) { RegisterVersionInfo(std::move(info)); }
};

}  // namespace win32
