// CRect arithmetic the painting code relies on.
#include <gtest/gtest.h>

#include "afxwin.h"

namespace {

// Width and height are right minus left and bottom minus top, negative when inverted; the centre
// is the midpoint, so (5, 5, 1, 9) centres at (3, 7); a rectangle is empty when either size is not
// positive.
TEST(Rect, SizesCentresAndHitTests) {
  struct Case {
    RECT r;
    int width, height;
    LONG cx, cy;
    bool empty;
  } const cases[] = {
      {{0, 0, 486, 452}, 486, 452, 243, 226, false},
      {{10, 20, 10, 40}, 0, 20, 10, 30, true},
      {{-5, -5, 5, 5}, 10, 10, 0, 0, false},
      {{5, 5, 1, 9}, -4, 4, 3, 7, true},
  };
  for (const auto &c : cases) {
    CRect r(c.r);
    EXPECT_EQ(r.Width(), c.width);
    EXPECT_EQ(r.Height(), c.height);
    EXPECT_EQ(r.CenterPoint().x, c.cx);
    EXPECT_EQ(r.CenterPoint().y, c.cy);
    EXPECT_EQ(static_cast<bool>(r.IsRectEmpty()), c.empty);
  }
  CRect r(0, 0, 10, 10);
  EXPECT_TRUE(r.PtInRect(CPoint(0, 0)));
  // The right edge is outside: x 10 misses a rectangle whose right is 10.
  EXPECT_FALSE(r.PtInRect(CPoint(10, 5)));
  r.OffsetRect(3, 4);
  EXPECT_TRUE(r == CRect(3, 4, 13, 14));
  r.InflateRect(1, 2);
  // InflateRect moves every side outwards, so (3, 4, 13, 14) grown by 1 and 2 becomes (2, 2, 14,
  // 16).
  EXPECT_TRUE(r == CRect(2, 2, 14, 16));
  LPRECT p = r;
  EXPECT_EQ(p->right, 14);
}

}  // namespace
