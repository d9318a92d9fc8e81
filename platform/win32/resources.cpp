// The program's resource table.
#include <map>
#include <mutex>

#include "win32_resources.h"

namespace win32 {
namespace {

// One lock guards all three tables, and every function below takes it for its whole body.
struct Table {
  std::mutex lock;
  // Node-based maps: pointers handed out stay valid until the id is registered again.
  std::map<int, DialogTemplate> dialogs;
  std::map<int, IconResource> icons;
  std::optional<VersionInfo> version;
};

Table &T() {
  static Table *t = new Table;  // outlives static registrars and exit handlers alike
  return *t;
}

}  // namespace

void RegisterDialog(DialogTemplate dialog) {
  Table &t = T();
  std::lock_guard guard(t.lock);
  int id = dialog.id;
  // A second registration of the same id replaces the first, and any pointer handed out for the
  // old entry goes stale.
  t.dialogs.insert_or_assign(id, std::move(dialog));
}

bool RegisterIcon(IconResource icon) {
  // Every image is checked before anything is stored, so one bad image rejects the whole icon. For
  // example, a 16x16 image needs exactly 256 pixels. An icon with no images passes and is stored.
  for (const IconImage &image : icon.images) {
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height))
      return false;
    for (uint8_t p : image.pixels)
      if (p > IconImage::kTransparent) return false;
  }
  Table &t = T();
  std::lock_guard guard(t.lock);
  int id = icon.id;
  t.icons.insert_or_assign(id, std::move(icon));
  return true;
}

void RegisterVersionInfo(VersionInfo info) {
  Table &t = T();
  std::lock_guard guard(t.lock);
  t.version = std::move(info);
}

const DialogTemplate *FindDialogTemplate(int id) {
  Table &t = T();
  std::lock_guard guard(t.lock);
  auto it = t.dialogs.find(id);
  // The pointer outlives the lock. It stays valid until the same id is registered again or
  // ClearResources runs.
  return it == t.dialogs.end() ? nullptr : &it->second;
}

const IconResource *FindIconResource(int id) {
  Table &t = T();
  std::lock_guard guard(t.lock);
  auto it = t.icons.find(id);
  return it == t.icons.end() ? nullptr : &it->second;
}

std::optional<VersionInfo> GetVersionInfo() {
  Table &t = T();
  std::lock_guard guard(t.lock);
  // Returns a copy, so callers never hold a reference into the table.
  return t.version;
}

// Invalidates every dialog and icon pointer handed out before the call.
void ClearResources() {
  Table &t = T();
  std::lock_guard guard(t.lock);
  t.dialogs.clear();
  t.icons.clear();
  t.version.reset();
}

}  // namespace win32
