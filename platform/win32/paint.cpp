// Icons, device contexts and painting.
#include <map>
#include <mutex>

#include "win32_front.h"
#include "wnd_internal.h"

namespace win32::detail {
namespace {

// Icon handles: one per resource id (program icons) or stock id, shared by every LoadIconA.
struct Icons {
  std::mutex lock;
  // FindIcon hands out pointers into this map. std::map nodes do not move, so each pointer stays
  // valid as long as its entry exists.
  std::map<uintptr_t, IconObject> byHandle;
  // Keyed by (stock, id), so a stock id and a program resource with the same number get different
  // handles.
  std::map<std::pair<bool, int>, uintptr_t> byId;
  uintptr_t next = 0x7F0010;
};

Icons &I() {
  // Allocated once and never freed, so lookups still work while other statics are being destroyed.
  static Icons *i = new Icons;
  return *i;
}

// A device context names its window: the window handle with the low bit set.
HDC DcOf(HWND hwnd) { return reinterpret_cast<HDC>(reinterpret_cast<uintptr_t>(hwnd) | 1u); }

// Stock pictures: a filled disc in the icon's colour with a light mark in the middle.
win32::IconImage StockImage(int id, int size) {
  win32::IconImage img;
  img.width = img.height = size;
  // Every pixel starts transparent; only the disc and the mark below are coloured.
  img.pixels.assign(static_cast<size_t>(size * size), win32::IconImage::kTransparent);
  uint8_t colour = id == 32513 ? 12 : id == 32514 ? 9 : id == 32515 ? 14 : id == 32516 ? 9 : 7;
  int c = size / 2;
  // The radius is one less than half the size. For size 16 the centre is 8, and pixels with
  // squared distance up to 49 from it are filled.
  int r2 = (size / 2 - 1) * (size / 2 - 1);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x)
      if ((x - c) * (x - c) + (y - c) * (y - c) <= r2) img.pixels[static_cast<size_t>(y * size + x)] = colour;
  // The mark is a one-pixel column through the centre over the middle half of the rows: rows 4 to
  // 11 for size 16.
  for (int y = size / 4; y < size * 3 / 4; ++y) img.pixels[static_cast<size_t>(y * size + c)] = 15;
  return img;
}

}  // namespace

const IconObject *FindIcon(HICON icon) {
  Icons &i = I();
  std::lock_guard guard(i.lock);
  auto it = i.byHandle.find(reinterpret_cast<uintptr_t>(icon));
  // The pointer is used after the lock is released; it stays valid because map nodes keep their
  // address.
  return it == i.byHandle.end() ? nullptr : &it->second;
}

}  // namespace win32::detail

namespace win32 {

const IconImage *IconImageOf(HICON icon, int size) {
  const detail::IconObject *o = detail::FindIcon(icon);
  if (!o) return nullptr;
  if (o->stock) {
    static std::mutex lock;
    static std::map<std::pair<int, int>, IconImage> *cache = new std::map<std::pair<int, int>, IconImage>;
    std::lock_guard guard(lock);
    // Stock pictures exist only at 16 and 32 pixels: any size up to 16 gets the 16 picture, and a
    // request for 24 gets the 32 one. Each (id, size) picture is built once and then served from
    // the cache.
    auto key = std::make_pair(o->resourceId, size <= 16 ? 16 : 32);
    auto it = cache->find(key);
    if (it == cache->end()) it = cache->emplace(key, detail::StockImage(key.first, key.second)).first;
    return &it->second;
  }
  const IconResource *r = FindIconResource(o->resourceId);
  if (!r || r->images.empty()) return nullptr;
  const IconImage *best = &r->images.front();
  for (const IconImage &img : r->images) {
    // The image whose width is nearest wins, and strict < keeps the earlier one on a tie. With
    // images 16 and 32 and size 24, the 16 image is returned.
    if (std::abs(img.width - size) < std::abs(best->width - size)) best = &img;
  }
  return best;
}

}  // namespace win32

using namespace win32::detail;

extern "C" {

HICON WINAPI LoadIconA(HINSTANCE hInstance, LPCSTR lpIconName) {
  // Only integer ids are supported; a name string fails like an unknown id.
  if (!IS_INTRESOURCE(lpIconName)) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  int id = static_cast<int>(reinterpret_cast<ULONG_PTR>(lpIconName));
  bool stock = hInstance == nullptr;
  // A null instance means a stock icon, accepted only for ids 32512 to 32517. Any other instance
  // needs an id present in the resource table.
  if (stock ? (id < 32512 || id > 32517) : !win32::FindIconResource(id)) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  Icons &i = I();
  std::lock_guard guard(i.lock);
  auto key = std::make_pair(stock, id);
  auto it = i.byId.find(key);
  // The same (stock, id) always returns the same handle, so repeated loads create no new entries.
  if (it != i.byId.end()) return reinterpret_cast<HICON>(it->second);
  uintptr_t h = i.next;
  i.next += 4;
  i.byId[key] = h;
  i.byHandle[h] = IconObject{id, stock};
  return reinterpret_cast<HICON>(h);
}

BOOL WINAPI DrawIcon(HDC hDC, int X, int Y, HICON hIcon) {
  HWND hwnd = WindowFromDC(hDC);
  if (!hwnd || !FindIcon(hIcon)) return FALSE;
  // Nothing is painted here. The draw is only recorded in the journal against its window, and
  // Changed() is called.
  J().draws.push_back(Journal::Draw{hwnd, hIcon, X, Y});
  Changed();
  return TRUE;
}

HDC WINAPI BeginPaint(HWND hWnd, LPPAINTSTRUCT lpPaint) {
  Window *w = Find(hWnd);
  if (!w || !lpPaint) return nullptr;
  // The whole client area is reported as the paint region, and the pending-paint flag is cleared.
  w->needsPaint = false;
  *lpPaint = PAINTSTRUCT{};
  lpPaint->hdc = DcOf(hWnd);
  lpPaint->fErase = FALSE;
  lpPaint->rcPaint = ClientRect(*w);
  return lpPaint->hdc;
}

BOOL WINAPI EndPaint(HWND hWnd, const PAINTSTRUCT * /*lpPaint*/) {
  Changed();
  // The paint structure is ignored; the result only says whether the window still exists.
  return Find(hWnd) ? TRUE : FALSE;
}

// No device context is allocated: the DC is the encoded window handle, so ReleaseDC only checks
// that the DC and window match.
HDC WINAPI GetDC(HWND hWnd) { return Find(hWnd) ? DcOf(hWnd) : nullptr; }

int WINAPI ReleaseDC(HWND hWnd, HDC hDC) { return (Find(hWnd) && WindowFromDC(hDC) == hWnd) ? 1 : 0; }

HWND WINAPI WindowFromDC(HDC hDC) {
  uintptr_t v = reinterpret_cast<uintptr_t>(hDC);
  // Example: a window 0x1000 has the DC 0x1001. A value without the low bit is not a DC, and the
  // decoded window must still exist.
  if (!(v & 1u)) return nullptr;
  HWND hwnd = reinterpret_cast<HWND>(v & ~uintptr_t{1});
  return Find(hwnd) ? hwnd : nullptr;
}

BOOL WINAPI MessageBeep(UINT /*uType*/) {
  // The type is ignored; every call gives the current front's single beep.
  win32::CurrentFront().Beep();
  return TRUE;
}

}  // extern "C"
