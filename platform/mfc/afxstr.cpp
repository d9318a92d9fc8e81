/*
 * Implements a byte string over std::string that treats text as code page 932. Character
 * boundaries come from mfc::CharLen932 and are always walked from the front, so searches, case
 * changes and replacements never split a double-byte character or take its trail byte for ASCII. A
 * null pointer argument acts as an empty string, and indexes and counts out of range are clamped
 * or ignored. Formatting measures its output first and then writes it. The buffer calls let a
 * caller write straight into the storage and then set the length.
 */
#include "afxstr.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "mbcs.h"

namespace {

// Byte index of each character start is found by walking from the front: in code page 932
// a trail byte can look like an ASCII character, so no search may start in the middle.
template <typename Fn>
void ForEachCharStart(const std::string &s, std::size_t from, Fn fn) {
  // The walk starts at 0 even when from is larger, because character starts are only known from
  // the front. fn is first called at the first start at or after from, and it stops the walk by
  // returning true. Example: a two-byte character at 0-1 and 'B' at 2, with from 1, gives a first
  // call at 2.
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = mfc::CharLen932(s.data(), i, s.size());
    if (i >= from && fn(i, len)) return;
    i += len;
  }
}

// Only ASCII letters change case; bytes at 0x80 and above are left as they are.
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

int Clamp(int v, int lo, int hi) { return std::min(std::max(v, lo), hi); }

const char *OrEmpty(const char *p) { return p ? p : ""; }

}  // namespace

CString::CString(const char *psz) : m_str(OrEmpty(psz)) {}

CString::CString(const char *pch, int nLength) {
  if (pch && nLength > 0) m_str.assign(pch, static_cast<std::size_t>(nLength));
}

CString::CString(char ch, int nRepeat) {
  if (nRepeat > 0) m_str.assign(static_cast<std::size_t>(nRepeat), ch);
}

CString &CString::operator=(const char *psz) {
  m_str = OrEmpty(psz);
  return *this;
}

CString &CString::operator=(char ch) {
  m_str.assign(1, ch);
  return *this;
}

char CString::GetAt(int nIndex) const {
  if (nIndex < 0 || nIndex >= GetLength()) return '\0';
  return m_str[static_cast<std::size_t>(nIndex)];
}

void CString::SetAt(int nIndex, char ch) {
  if (nIndex < 0 || nIndex >= GetLength()) return;
  m_str[static_cast<std::size_t>(nIndex)] = ch;
}

CString &CString::operator+=(const CString &s) {
  m_str += s.m_str;
  return *this;
}

CString &CString::operator+=(const char *psz) {
  m_str += OrEmpty(psz);
  return *this;
}

CString &CString::operator+=(char ch) {
  m_str += ch;
  return *this;
}

int CString::Compare(const char *psz) const { return std::strcmp(m_str.c_str(), OrEmpty(psz)); }

int CString::CompareNoCase(const char *psz) const {
  const char *a = m_str.c_str();
  const char *b = OrEmpty(psz);
  std::size_t na = m_str.size(), nb = std::strlen(b);
  std::size_t i = 0;
  while (i < na && i < nb) {
    unsigned char ca = static_cast<unsigned char>(a[i]);
    unsigned char cb = static_cast<unsigned char>(b[i]);
    // Letters are lowered only when both characters are single-byte, so double-byte characters
    // compare by raw bytes. Example: "abc" against "ABD" is equal up to i=2, then 'c' against 'd'
    // gives -1.
    std::size_t la = mfc::CharLen932(a, i, na);
    std::size_t lb = mfc::CharLen932(b, i, nb);
    if (la == 1 && lb == 1) {
      ca = static_cast<unsigned char>(AsciiLower(static_cast<char>(ca)));
      cb = static_cast<unsigned char>(AsciiLower(static_cast<char>(cb)));
    }
    if (ca != cb) return ca < cb ? -1 : 1;
    if (la != lb) return la < lb ? -1 : 1;  // same first byte cannot differ in length
    if (la == 2) {
      unsigned char ta = static_cast<unsigned char>(a[i + 1]);
      unsigned char tb = static_cast<unsigned char>(b[i + 1]);
      if (ta != tb) return ta < tb ? -1 : 1;
    }
    i += la;
  }
  // When one string is a prefix of the other, the shorter sorts first: "ab" against "ABC" gives
  // -1.
  if (na == nb) return 0;
  return na < nb ? -1 : 1;
}

int CString::Find(char ch, int nStart) const {
  if (nStart < 0) nStart = 0;
  int found = -1;
  ForEachCharStart(m_str, static_cast<std::size_t>(nStart), [&](std::size_t i, std::size_t len) {
    // Only single-byte characters can match, so a trail byte equal to ch is skipped.
    if (len == 1 && m_str[i] == ch) {
      found = static_cast<int>(i);
      return true;
    }
    return false;
  });
  return found;
}

int CString::Find(const char *psz, int nStart) const {
  if (nStart < 0) nStart = 0;
  std::string_view needle(OrEmpty(psz));
  // An empty needle matches at nStart itself while nStart is within the length: on "abc", Find("",
  // 3) gives 3 and Find("", 4) gives -1.
  if (needle.empty()) return nStart <= GetLength() ? nStart : -1;
  int found = -1;
  ForEachCharStart(m_str, static_cast<std::size_t>(nStart), [&](std::size_t i, std::size_t) {
    // Matches are only tried at character starts. compare stops at the end of the string, so a
    // needle running past the end never matches.
    if (m_str.compare(i, needle.size(), needle) == 0) {
      found = static_cast<int>(i);
      return true;
    }
    return false;
  });
  return found;
}

int CString::ReverseFind(char ch) const {
  int found = -1;
  ForEachCharStart(m_str, 0, [&](std::size_t i, std::size_t len) {
    // Every later match overwrites found, so after the full walk the last one remains.
    if (len == 1 && m_str[i] == ch) found = static_cast<int>(i);
    return false;
  });
  return found;
}

CString CString::Left(int nCount) const {
  // Counts are bytes, not characters. On "abc", Left(-1) gives "" and Left(99) gives "abc".
  nCount = Clamp(nCount, 0, GetLength());
  return CString(m_str.data(), nCount);
}

CString CString::Right(int nCount) const {
  nCount = Clamp(nCount, 0, GetLength());
  // On "abcde", Right(2) starts at 5-2=3 and gives "de".
  return CString(m_str.data() + (GetLength() - nCount), nCount);
}

CString CString::Mid(int nFirst) const { return Mid(nFirst, GetLength()); }

CString CString::Mid(int nFirst, int nCount) const {
  nFirst = Clamp(nFirst, 0, GetLength());
  // The count is clamped to what remains after nFirst: on "abcde", Mid(3, 10) gives "de" and
  // Mid(9) gives "".
  nCount = Clamp(nCount, 0, GetLength() - nFirst);
  return CString(m_str.data() + nFirst, nCount);
}

CString &CString::MakeUpper() {
  ForEachCharStart(m_str, 0, [&](std::size_t i, std::size_t len) {
    if (len == 1) m_str[i] = AsciiUpper(m_str[i]);
    return false;
  });
  return *this;
}

CString &CString::MakeLower() {
  ForEachCharStart(m_str, 0, [&](std::size_t i, std::size_t len) {
    if (len == 1) m_str[i] = AsciiLower(m_str[i]);
    return false;
  });
  return *this;
}

// Trail bytes of code page 932 start at 0x40, so a blank is always a whole character.
CString &CString::TrimLeft() {
  std::size_t i = 0;
  while (i < m_str.size() && IsBlank(m_str[i])) ++i;
  m_str.erase(0, i);
  return *this;
}

CString &CString::TrimRight() {
  std::size_t n = m_str.size();
  while (n > 0 && IsBlank(m_str[n - 1])) --n;
  m_str.resize(n);
  return *this;
}

CString &CString::Trim() { return TrimRight().TrimLeft(); }

int CString::Replace(const char *pszOld, const char *pszNew) {
  std::string_view from(OrEmpty(pszOld));
  std::string_view to(OrEmpty(pszNew));
  // An empty pattern would match at every position without moving i, so it replaces nothing and
  // returns 0.
  if (from.empty()) return 0;
  std::string out;
  int count = 0;
  std::size_t i = 0;
  while (i < m_str.size()) {
    // A match is tried only at a character start; with no match, the whole character is copied.
    // Replacement text is not scanned again: replacing "a" with "aa" in "a" gives "aa" with a
    // count of 1.
    if (m_str.compare(i, from.size(), from) == 0) {
      out += to;
      i += from.size();
      ++count;
    } else {
      std::size_t len = mfc::CharLen932(m_str.data(), i, m_str.size());
      out.append(m_str, i, len);
      i += len;
    }
  }
  m_str = std::move(out);
  return count;
}

void CString::FormatV(const char *pszFormat, va_list args) {
  std::string out;
  va_list measure;
  // The copy is used to measure, because a va_list is used up once it is read. args is then used
  // for the real write.
  va_copy(measure, args);
  int n = std::vsnprintf(nullptr, 0, OrEmpty(pszFormat), measure);
  va_end(measure);
  // A result of zero or less, including a format error, leaves the string empty. The write size
  // n+1 covers the terminator that std::string already keeps past its length.
  if (n > 0) {
    out.resize(static_cast<std::size_t>(n));
    std::vsnprintf(out.data(), out.size() + 1, OrEmpty(pszFormat), args);
  }
  m_str = std::move(out);
}

void CString::Format(const char *pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  FormatV(pszFormat, args);
  va_end(args);
}

void CString::AppendFormat(const char *pszFormat, ...) {
  CString tail;
  va_list args;
  va_start(args, pszFormat);
  // Formats into a temporary so the existing text is kept and the new text is added after it.
  tail.FormatV(pszFormat, args);
  va_end(args);
  m_str += tail.m_str;
}

char *CString::GetBuffer(int nMinBufLength) {
  // Only grows, padding with zeros; a smaller request leaves the length as it is.
  if (nMinBufLength > GetLength()) m_str.resize(static_cast<std::size_t>(nMinBufLength), '\0');
  return m_str.data();
}

char *CString::GetBufferSetLength(int nNewLength) {
  // A negative length gives an empty buffer.
  m_str.resize(static_cast<std::size_t>(std::max(nNewLength, 0)), '\0');
  return m_str.data();
}

void CString::ReleaseBuffer(int nNewLength) {
  if (nNewLength < 0) {
    // With a negative length, the text ends at the first zero byte the caller left, or at the
    // current size if there is none. Otherwise the length can only shrink: ReleaseBuffer(10) on 4
    // bytes keeps 4.
    m_str.resize(::strnlen(m_str.c_str(), m_str.size()));
  } else {
    m_str.resize(static_cast<std::size_t>(std::min(nNewLength, GetLength())));
  }
}

CString operator+(const CString &a, const CString &b) { return CString(a) += b; }
CString operator+(const CString &a, const char *b) { return CString(a) += b; }
CString operator+(const char *a, const CString &b) { return CString(a) += b; }
CString operator+(const CString &a, char b) { return CString(a) += b; }
CString operator+(char a, const CString &b) { return CString(a) += b; }

// Every comparison goes through Compare, so it is byte-wise and case-sensitive. With the C string
// on the left, the operands swap and the test flips: "a" < s becomes s.Compare("a") > 0.
bool operator==(const CString &a, const CString &b) { return a.Compare(b) == 0; }
bool operator==(const CString &a, const char *b) { return a.Compare(b) == 0; }
bool operator==(const char *a, const CString &b) { return b.Compare(a) == 0; }
bool operator!=(const CString &a, const CString &b) { return a.Compare(b) != 0; }
bool operator!=(const CString &a, const char *b) { return a.Compare(b) != 0; }
bool operator!=(const char *a, const CString &b) { return b.Compare(a) != 0; }
bool operator<(const CString &a, const CString &b) { return a.Compare(b) < 0; }
bool operator<(const CString &a, const char *b) { return a.Compare(b) < 0; }
bool operator<(const char *a, const CString &b) { return b.Compare(a) > 0; }
bool operator>(const CString &a, const CString &b) { return a.Compare(b) > 0; }
bool operator>(const CString &a, const char *b) { return a.Compare(b) > 0; }
bool operator>(const char *a, const CString &b) { return b.Compare(a) < 0; }
bool operator<=(const CString &a, const CString &b) { return a.Compare(b) <= 0; }
bool operator<=(const CString &a, const char *b) { return a.Compare(b) <= 0; }
bool operator<=(const char *a, const CString &b) { return b.Compare(a) >= 0; }
bool operator>=(const CString &a, const CString &b) { return a.Compare(b) >= 0; }
bool operator>=(const CString &a, const char *b) { return a.Compare(b) >= 0; }
bool operator>=(const char *a, const CString &b) { return b.Compare(a) <= 0; }
