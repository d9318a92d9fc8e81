// CString: bytes of code page 932 kept as they are, byte lengths, character-safe searches
// and case changes, formatting without truncation, comparisons and buffer access.
#include <gtest/gtest.h>

#include <string>

#include "afxstr.h"

namespace {

// Code page 932 samples. Several trail bytes look like ASCII: 0x5C '\', 0x73 's', 0x66 'f'.
#define SO "\x83\x5c"          // katakana so, trail byte is a backslash
#define HYO "\x95\x5c"         // kanji "table", trail byte is a backslash
#define JITSU "\x8e\xc0"       // first kanji of "run"
#define GYO "\x8d\x73"         // second kanji of "run", trail byte 's'
#define CHU "\x92\x86"         // first kanji of "abort"
#define DAN "\x92\x66"         // second kanji of "abort", trail byte 'f'
#define FW_A_SMALL "\x82\x81"  // full-width small a
#define HW_TE "\xc3"           // half-width katakana te (single byte)

// One sample text and its expected length in bytes.
struct LengthCase {
  const char *text;
  int bytes;
};

TEST(CStringBytes, LengthCountsBytesAndKeepsThemUnchanged) {
  // "PC/SC" is 5 bytes and HW_TE plus the two bytes after it are single-byte characters, so 8; SO
  // "\\" HYO is 2 + 1 + 2 = 5.
  const LengthCase cases[] = {
      {"", 0}, {"abc", 3}, {JITSU GYO, 4}, {"PC/SC" HW_TE "\xbd\xc4", 8}, {SO "\\" HYO, 5}, {"\r\n" CHU DAN "\r\n", 8},
  };
  for (const auto &c : cases) {
    CString s(c.text);
    EXPECT_EQ(s.GetLength(), c.bytes) << c.text;
    EXPECT_EQ(std::string(static_cast<const char *>(s)), std::string(c.text));
    // IsEmpty must agree with a byte length of zero.
    EXPECT_EQ(s.IsEmpty(), c.bytes == 0);
  }
}

TEST(CStringBytes, NullAndCountedConstructionAreSafe) {
  // A null pointer, a null pointer with a count, and a negative count all give an empty string
  // instead of reading memory.
  EXPECT_TRUE(CString(static_cast<const char *>(nullptr)).IsEmpty());
  EXPECT_TRUE(CString(nullptr, 5).IsEmpty());
  EXPECT_TRUE(CString("abc", -1).IsEmpty());
  // A count of 2 keeps exactly the first two bytes, here one whole character.
  EXPECT_EQ(CString(JITSU GYO, 2), JITSU);
  EXPECT_EQ(CString('x', 3), "xxx");
  EXPECT_TRUE(CString('x', 0).IsEmpty());
  CString s("abc");
  s = static_cast<const char *>(nullptr);
  EXPECT_TRUE(s.IsEmpty());
}

// Expected first and last byte positions of a character; -1 means not found.
struct FindCase {
  const char *text;
  char ch;
  int first;
  int last;
};

TEST(CStringSearch, SingleByteFindSkipsTrailBytes) {
  // SO alone has its backslash as a trail byte, so -1; "\\" HYO "\\" gives 0 and 3, skipping HYO's
  // trail byte at 2.
  const FindCase cases[] = {
      {SO, '\\', -1, -1},   {SO "\\", '\\', 2, 2},    {"\\" HYO "\\", '\\', 0, 3}, {JITSU GYO, 's', -1, -1},
      {GYO "s", 's', 2, 2}, {CHU DAN "f", 'f', 4, 4}, {"abcabc", 'c', 2, 5},       {"", 'a', -1, -1},
  };
  for (const auto &c : cases) {
    CString s(c.text);
    EXPECT_EQ(s.Find(c.ch), c.first) << c.text;
    EXPECT_EQ(s.ReverseFind(c.ch), c.last) << c.text;
  }
}

TEST(CStringSearch, SubstringFindMatchesOnlyAtCharacterStarts) {
  struct Case {
    const char *text;
    const char *needle;
    int start;
    int pos;
  } const cases[] = {
      {SO "\\" SO, "\\", 0, 2},
      {"x" SO "\\", "\x5c\\", 0, -1},  // would match inside SO if bytes were searched blindly
      {JITSU GYO JITSU GYO, JITSU GYO, 1, 4},
      {JITSU GYO JITSU GYO, GYO, 0, 2},
      {"abc", "", 1, 1},
      {"abc", "abcd", 0, -1},
      {"abc", "c", 7, -1},
  };
  for (const auto &c : cases) EXPECT_EQ(CString(c.text).Find(c.needle, c.start), c.pos) << c.text;
}

TEST(CStringSearch, ReplaceLeavesTrailBytesAlone) {
  CString s(SO "\\" HYO "\\");
  // Only the two standalone backslashes count; the trail bytes of SO and HYO stay.
  EXPECT_EQ(s.Replace("\\", "/"), 2);
  EXPECT_EQ(s, SO "/" HYO "/");
  CString t("aaa");
  // An empty search text replaces nothing and returns 0, while an empty replacement removes all
  // three matches.
  EXPECT_EQ(t.Replace("", "x"), 0);
  EXPECT_EQ(t.Replace("a", ""), 3);
  EXPECT_TRUE(t.IsEmpty());
}

TEST(CStringCase, UpperAndLowerChangeOnlySingleByteLetters) {
  struct Case {
    const char *text;
    const char *upper;
    const char *lower;
  } const cases[] = {
      {"abcXYZ", "ABCXYZ", "abcxyz"},          {JITSU GYO, JITSU GYO, JITSU GYO},
      {CHU DAN "f", CHU DAN "F", CHU DAN "f"}, {FW_A_SMALL "a", FW_A_SMALL "A", FW_A_SMALL "a"},
      {"\x82\x60Z", "\x82\x60Z", "\x82\x60z"},  // full-width capital A, trail byte '`'
  };
  for (const auto &c : cases) {
    CString u(c.text), l(c.text);
    EXPECT_EQ(u.MakeUpper(), c.upper) << c.text;
    EXPECT_EQ(l.MakeLower(), c.lower) << c.text;
  }
}

TEST(CStringCompare, OrderIsByUnsignedBytes) {
  struct Case {
    const char *a;
    const char *b;
    int sign;
    int signNoCase;
  } const cases[] = {
      {"abc", "abc", 0, 0},    {"abc", "ABC", 1, 0}, {"abc", "abd", -1, -1},
      {"ab", "abc", -1, -1},   {"z", JITSU, -1, -1},  // 0x8E sorts after every ASCII byte
      {GYO, "\x8d\x53", 1, 1},                        // trail 's' vs 'S': not a letter pair, case is not folded
      {"", "", 0, 0},
  };
  // Compare promises only a sign, so results are reduced to -1, 0 or 1 before checking.
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const auto &c : cases) {
    CString a(c.a);
    EXPECT_EQ(sign(a.Compare(c.b)), c.sign) << c.a << " / " << c.b;
    EXPECT_EQ(sign(a.CompareNoCase(c.b)), c.signNoCase) << c.a << " / " << c.b;
    EXPECT_EQ(a == c.b, c.sign == 0);
    EXPECT_EQ(a != CString(c.b), c.sign != 0);
    EXPECT_EQ(a < c.b, c.sign < 0);
    // Each operator is also tried with the plain pointer on the left, so both argument orders are
    // covered.
    EXPECT_EQ(c.b<a, c.sign> 0);
    EXPECT_EQ(a >= CString(c.b), c.sign >= 0);
    EXPECT_EQ(a <= c.b, c.sign <= 0);
    EXPECT_EQ(c.b > a, c.sign < 0);
    EXPECT_EQ(c.b == a, c.sign == 0);
  }
}

TEST(CStringBuild, AppendAndConcatenate) {
  CString log;
  log += JITSU GYO "\r\n";
  log += CString(CHU DAN);
  log += '!';
  // Appending a null pointer adds nothing.
  log += static_cast<const char *>(nullptr);
  EXPECT_EQ(log, JITSU GYO "\r\n" CHU DAN "!");
  // 11 bytes: 4 for JITSU GYO, 2 for CR LF, 4 for CHU DAN and 1 for '!'.
  EXPECT_EQ(log.GetLength(), 11);
  EXPECT_EQ(CString("a") + "b" + 'c' + CString("d"), "abcd");
  EXPECT_EQ("x" + CString("y"), "xy");
  EXPECT_EQ('x' + CString("y"), "xy");
}

TEST(CStringFormat, PrintfSemanticsWithoutAnyLengthLimit) {
  CString s;
  // A "%s" argument is inserted verbatim; its own "%08X" is not read as a format.
  s.Format("%s%s\r\n", " " JITSU GYO, "0x%08X");
  EXPECT_EQ(s, " " JITSU GYO "0x%08X\r\n");
  s.Format("0x%08X %d %-3s|", 0x8010002Eu, -5, "ab");
  EXPECT_EQ(s, "0x8010002E -5 ab |");
  std::string big(10000, 'q');
  s.Format("<%s>", big.c_str());
  // 10000 bytes of 'q' plus the two brackets, so output is not cut at any fixed buffer size.
  EXPECT_EQ(s.GetLength(), 10002);
  EXPECT_EQ(s.Right(2), "q>");
  s.Format("%s", "");
  EXPECT_TRUE(s.IsEmpty());
  s = "head:";
  s.AppendFormat("%03d", 7);
  EXPECT_EQ(s, "head:007");
}

TEST(CStringFormat, FormatMayUseItsOwnTextAsArgument) {
  CString s("abc");
  // The argument points into the string being reformatted, so the old text must still be readable
  // while the new one is built.
  s.Format("[%s]", static_cast<const char *>(s));
  EXPECT_EQ(s, "[abc]");
}

TEST(CStringParts, LeftRightMidClampToTheText) {
  CString s("abcdef");
  EXPECT_EQ(s.Left(2), "ab");
  EXPECT_EQ(s.Left(99), "abcdef");
  // A negative count gives an empty string instead of failing.
  EXPECT_EQ(s.Left(-1), "");
  EXPECT_EQ(s.Right(2), "ef");
  EXPECT_EQ(s.Right(99), "abcdef");
  EXPECT_EQ(s.Mid(4), "ef");
  EXPECT_EQ(s.Mid(1, 2), "bc");
  EXPECT_EQ(s.Mid(5, 99), "f");
  EXPECT_EQ(s.Mid(99, 1), "");
  // A negative start counts as 0, so Mid(-3, 2) returns the first two bytes.
  EXPECT_EQ(s.Mid(-3, 2), "ab");
  EXPECT_EQ(s.GetAt(1), 'b');
  EXPECT_EQ(s[5], 'f');
  // Index 6 is the terminator position of a 6-byte string and reads '\0'.
  EXPECT_EQ(s.GetAt(6), '\0');
  s.SetAt(0, 'X');
  s.SetAt(6, 'Y');  // outside: ignored
  EXPECT_EQ(s, "Xbcdef");
}

TEST(CStringParts, TrimRemovesBlanksAtTheEnds) {
  // Space, tab, CR and LF are removed at the ends only; the inner blanks around "x" stay.
  CString s(" \t" JITSU " x \r\n");
  EXPECT_EQ(CString(s).TrimLeft(), JITSU " x \r\n");
  EXPECT_EQ(CString(s).TrimRight(), " \t" JITSU " x");
  EXPECT_EQ(s.Trim(), JITSU " x");
}

TEST(CStringBuffer, WriteThroughBufferThenRelease) {
  CString s("ab");
  // GetBuffer(10) leaves room for 10 bytes plus the terminator, hence the size of 11 given to
  // snprintf.
  char *p = s.GetBuffer(10);
  EXPECT_STREQ(p, "ab");
  std::snprintf(p, 11, "%s", "0123456789");
  // Without a count the length is taken up to the first zero byte.
  s.ReleaseBuffer();
  EXPECT_EQ(s, "0123456789");
  EXPECT_EQ(s.GetLength(), 10);

  p = s.GetBuffer(0);
  // Writing a zero at 3 and releasing without a count shortens the string to "012".
  p[3] = '\0';
  s.ReleaseBuffer();
  EXPECT_EQ(s, "012");

  // GetBufferSetLength changes the length at once, before any release.
  p = s.GetBufferSetLength(5);
  EXPECT_EQ(s.GetLength(), 5);
  p[3] = 'x';
  p[4] = 'y';
  s.ReleaseBuffer(5);
  EXPECT_EQ(std::string(s), "012xy");
  s.GetBuffer(3);
  s.ReleaseBuffer(99);  // longer than the buffer: clamped
  EXPECT_EQ(s.GetLength(), 5);
}

}  // namespace
