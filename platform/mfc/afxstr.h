// CString: the class library's text type. It holds bytes of the ANSI code page (932) as
// they are, counts lengths in bytes and never converts; searches and case changes step over
// double-byte characters whole.
#pragma once

#include <cstdarg>
#include <string>

class CString {
 public:
  CString() = default;
  // Copies a zero-terminated text; a null pointer gives the empty text.
  CString(const char *psz);  // NOLINT(google-explicit-constructor): implicit as in the original
  // Copies the first nLength bytes of pch (fewer if pch is null or nLength is negative).
  CString(const char *pch, int nLength);
  // A text of nRepeat copies of ch.
  CString(char ch, int nRepeat = 1);
  CString(const CString &) = default;
  CString(CString &&) noexcept = default;
  CString &operator=(const CString &) = default;
  CString &operator=(CString &&) noexcept = default;
  // Replaces the text with a zero-terminated text (null gives the empty text).
  CString &operator=(const char *psz);
  // Replaces the text with one byte.
  CString &operator=(char ch);

  // Length in bytes, without the terminator.
  int GetLength() const { return static_cast<int>(m_str.size()); }
  // True for the empty text.
  bool IsEmpty() const { return m_str.empty(); }
  // Makes the text empty.
  void Empty() { m_str.clear(); }
  // The byte at nIndex; nIndex must be within the text.
  char GetAt(int nIndex) const;
  // Replaces the byte at nIndex; nIndex must be within the text.
  void SetAt(int nIndex, char ch);
  // The byte at nIndex, as GetAt.
  char operator[](int nIndex) const { return GetAt(nIndex); }
  // The zero-terminated text, valid until the next change.
  operator const char *() const { return m_str.c_str(); }  // NOLINT(google-explicit-constructor)
  // The zero-terminated text, valid until the next change.
  const char *GetString() const { return m_str.c_str(); }

  // Appends a text, a zero-terminated text (null appends nothing) or one byte.
  CString &operator+=(const CString &s);
  CString &operator+=(const char *psz);
  CString &operator+=(char ch);
  // Appends a text, as operator+=.
  CString &Append(const char *psz) { return *this += psz; }

  // Byte-wise comparison as strcmp: negative, zero or positive.
  int Compare(const char *psz) const;
  // As Compare, but single-byte ASCII letters compare without case; double-byte
  // characters compare as they are.
  int CompareNoCase(const char *psz) const;

  // Position of the first byte ch at a character start from nStart on, or -1. A trail
  // byte of a double-byte character never matches.
  int Find(char ch, int nStart = 0) const;
  // Position of the first occurrence of psz starting on a character boundary, or -1.
  int Find(const char *psz, int nStart = 0) const;
  // Position of the last byte ch at a character start, or -1.
  int ReverseFind(char ch) const;
  // The first nCount bytes (clamped to the text).
  CString Left(int nCount) const;
  // The last nCount bytes (clamped to the text).
  CString Right(int nCount) const;
  // The bytes from nFirst to the end, or nCount bytes from nFirst (both clamped).
  CString Mid(int nFirst) const;
  CString Mid(int nFirst, int nCount) const;

  // Changes single-byte ASCII letters to capitals / small letters; double-byte
  // characters stay as they are.
  CString &MakeUpper();
  CString &MakeLower();
  // Removes blanks, tabs and line breaks at the left, right or both ends.
  CString &TrimLeft();
  CString &TrimRight();
  CString &Trim();
  // Replaces every occurrence of pszOld (on character boundaries) by pszNew and returns
  // the number of replacements; an empty or null pszOld replaces nothing.
  int Replace(const char *pszOld, const char *pszNew);

  // Replaces the text with the printf-style formatting of the arguments. The result has
  // whatever length the arguments need; nothing is cut off and nothing is overrun.
  void Format(const char *pszFormat, ...) __attribute__((format(printf, 2, 3)));
  // As Format, but appends to the text.
  void AppendFormat(const char *pszFormat, ...) __attribute__((format(printf, 2, 3)));
  // As Format, with a va_list.
  void FormatV(const char *pszFormat, va_list args) __attribute__((format(printf, 2, 0)));

  // A writable buffer of at least nMinBufLength bytes plus a terminator, holding the
  // current text; call ReleaseBuffer when done writing.
  char *GetBuffer(int nMinBufLength = 0);
  // As GetBuffer, and the text's length becomes nNewLength (new bytes are zero).
  char *GetBufferSetLength(int nNewLength);
  // Ends writing through GetBuffer: the length becomes nNewLength, or with -1 the bytes
  // up to the first zero (at most the buffer's size).
  void ReleaseBuffer(int nNewLength = -1);

 private:
  std::string m_str;
};

// Concatenation of texts and bytes.
CString operator+(const CString &a, const CString &b);
CString operator+(const CString &a, const char *b);
CString operator+(const char *a, const CString &b);
CString operator+(const CString &a, char b);
CString operator+(char a, const CString &b);

// Byte-wise comparisons, as Compare.
bool operator==(const CString &a, const CString &b);
bool operator==(const CString &a, const char *b);
bool operator==(const char *a, const CString &b);
bool operator!=(const CString &a, const CString &b);
bool operator!=(const CString &a, const char *b);
bool operator!=(const char *a, const CString &b);
bool operator<(const CString &a, const CString &b);
bool operator<(const CString &a, const char *b);
bool operator<(const char *a, const CString &b);
bool operator>(const CString &a, const CString &b);
bool operator>(const CString &a, const char *b);
bool operator>(const char *a, const CString &b);
bool operator<=(const CString &a, const CString &b);
bool operator<=(const CString &a, const char *b);
bool operator<=(const char *a, const CString &b);
bool operator>=(const CString &a, const CString &b);
bool operator>=(const CString &a, const char *b);
bool operator>=(const char *a, const CString &b);
