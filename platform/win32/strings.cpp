// ANSI string helpers and the last-error slot.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "windows.h"

namespace {
// Each thread has its own value, so SetLastError on one thread is not seen by another.
thread_local DWORD t_lastError = 0;
}

extern "C" {

DWORD WINAPI GetLastError(void) { return t_lastError; }

void WINAPI SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

// A null string counts as length 0.
int WINAPI lstrlenA(LPCSTR lpString) { return lpString ? static_cast<int>(std::strlen(lpString)) : 0; }

LPSTR WINAPI lstrcpyA(LPSTR lpString1, LPCSTR lpString2) {
  if (!lpString1 || !lpString2) return nullptr;
  return std::strcpy(lpString1, lpString2);
}

LPSTR WINAPI lstrcpynA(LPSTR lpString1, LPCSTR lpString2, int iMaxLength) {
  if (!lpString1 || !lpString2 || iMaxLength <= 0) return nullptr;
  int i = 0;
  // Copies at most iMaxLength-1 bytes and always terminates: "abcdef" with 4 gives "abc".
  for (; i < iMaxLength - 1 && lpString2[i] != '\0'; ++i) lpString1[i] = lpString2[i];
  lpString1[i] = '\0';
  return lpString1;
}

LPSTR WINAPI lstrcatA(LPSTR lpString1, LPCSTR lpString2) {
  if (!lpString1 || !lpString2) return nullptr;
  return std::strcat(lpString1, lpString2);
}

int WINAPI lstrcmpA(LPCSTR lpString1, LPCSTR lpString2) {
  // Null pointers compare as empty strings.
  const char *a = lpString1 ? lpString1 : "";
  const char *b = lpString2 ? lpString2 : "";
  return std::strcmp(a, b);
}

int WINAPIV wsprintfA(LPSTR lpOut, LPCSTR lpFmt, ...) {
  // The home platform caps the output at 1024 bytes; so does this one.
  if (!lpOut || !lpFmt) return 0;
  va_list args;
  va_start(args, lpFmt);
  int n = std::vsnprintf(lpOut, 1024, lpFmt, args);
  va_end(args);
  if (n < 0) {
    lpOut[0] = '\0';
    return 0;
  }
  // vsnprintf reports the full length it wanted, so a longer result is clamped to the 1023 bytes
  // actually stored.
  return n < 1024 ? n : 1023;
}

BOOL WINAPI IsDBCSLeadByte(BYTE TestChar) {
  // A byte in either range starts a two-byte character; CharNextA and CharPrevA step by this test.
  return (TestChar >= 0x81 && TestChar <= 0x9F) || (TestChar >= 0xE0 && TestChar <= 0xFC);
}

LPSTR WINAPI CharNextA(LPCSTR lpsz) {
  if (!lpsz || *lpsz == '\0') return const_cast<LPSTR>(lpsz);
  // A lead byte followed by the terminator advances one byte only, so a walk never passes the NUL.
  if (IsDBCSLeadByte(static_cast<BYTE>(lpsz[0])) && lpsz[1] != '\0') return const_cast<LPSTR>(lpsz + 2);
  return const_cast<LPSTR>(lpsz + 1);
}

LPSTR WINAPI CharPrevA(LPCSTR lpszStart, LPCSTR lpszCurrent) {
  if (!lpszStart || !lpszCurrent || lpszCurrent <= lpszStart) return const_cast<LPSTR>(lpszStart);
  // Walk from the start: a trail byte can look like a lead byte, so only a forward scan knows.
  LPCSTR p = lpszStart;
  LPCSTR prev = lpszStart;
  while (p < lpszCurrent && *p != '\0') {
    prev = p;
    p = CharNextA(p);
  }
  return const_cast<LPSTR>(prev);
}

}  // extern "C"
