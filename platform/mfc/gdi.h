// Geometry and drawing: CPoint, CSize, CRect over the window system's structures, and the
// device contexts CDC and CPaintDC.
#pragma once

#include "windows.h"

class CWnd;

class CPoint : public POINT {
 public:
  CPoint() : POINT{0, 0} {}
  CPoint(int initX, int initY) : POINT{initX, initY} {}
  CPoint(POINT p) : POINT(p) {}  // NOLINT(google-explicit-constructor)
};

class CSize : public SIZE {
 public:
  CSize() : SIZE{0, 0} {}
  CSize(int initCX, int initCY) : SIZE{initCX, initCY} {}
};

class CRect : public RECT {
 public:
  CRect() : RECT{0, 0, 0, 0} {}
  CRect(int l, int t, int r, int b) : RECT{l, t, r, b} {}
  CRect(const RECT &src) : RECT(src) {}  // NOLINT(google-explicit-constructor)
  CRect(POINT topLeft, SIZE size) : RECT{topLeft.x, topLeft.y, topLeft.x + size.cx, topLeft.y + size.cy} {}

  // Width and height (right - left, bottom - top; negative for an unnormalised rectangle).
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  // Width and height together; the two corners.
  CSize Size() const { return CSize(Width(), Height()); }
  CPoint TopLeft() const { return CPoint(left, top); }
  CPoint BottomRight() const { return CPoint(right, bottom); }
  // The middle point, halves rounded toward zero.
  CPoint CenterPoint() const { return CPoint((left + right) / 2, (top + bottom) / 2); }
  // TRUE when the rectangle has no area.
  BOOL IsRectEmpty() const { return Width() <= 0 || Height() <= 0; }
  // TRUE when pt lies inside (left and top edges included, right and bottom excluded).
  BOOL PtInRect(POINT pt) const { return pt.x >= left && pt.x < right && pt.y >= top && pt.y < bottom; }
  // Sets all four edges / makes the rectangle 0,0,0,0.
  void SetRect(int l, int t, int r, int b) { left = l, top = t, right = r, bottom = b; }
  void SetRectEmpty() { SetRect(0, 0, 0, 0); }
  // Moves the rectangle by x, y / widens it by x on each side and y at top and bottom.
  void OffsetRect(int x, int y) { left += x, right += x, top += y, bottom += y; }
  void InflateRect(int x, int y) { left -= x, right += x, top -= y, bottom += y; }

  // The rectangle where the window functions take a RECT pointer.
  operator LPRECT() { return this; }         // NOLINT(google-explicit-constructor)
  operator LPCRECT() const { return this; }  // NOLINT(google-explicit-constructor)
  // Same four edges.
  bool operator==(const RECT &r) const {
    return left == r.left && top == r.top && right == r.right && bottom == r.bottom;
  }
};

// A device context: the surface a window is drawn on.
class CDC {
 public:
  CDC() = default;
  virtual ~CDC() = default;
  CDC(const CDC &) = delete;
  CDC &operator=(const CDC &) = delete;

  HDC m_hDC = nullptr;

  // The device context handle (null when none).
  HDC GetSafeHdc() const { return m_hDC; }
  operator HDC() const { return m_hDC; }  // NOLINT(google-explicit-constructor)
  // Draws the icon with its top-left corner at x, y.
  BOOL DrawIcon(int x, int y, HICON hIcon) { return ::DrawIcon(m_hDC, x, y, hIcon); }
  BOOL DrawIcon(POINT point, HICON hIcon) { return DrawIcon(point.x, point.y, hIcon); }
};

// The device context of a WM_PAINT handler: BeginPaint on construction, EndPaint on
// destruction.
class CPaintDC : public CDC {
 public:
  explicit CPaintDC(CWnd *pWnd);
  ~CPaintDC() override;

  PAINTSTRUCT m_ps{};

 protected:
  HWND m_hWnd = nullptr;
};

// A device context for drawing on a window's client area outside WM_PAINT.
class CClientDC : public CDC {
 public:
  explicit CClientDC(CWnd *pWnd);
  ~CClientDC() override;

 protected:
  HWND m_hWnd = nullptr;
};
