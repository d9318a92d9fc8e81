// Small helpers shared by the smclib tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../bounded_wait.h"
#include "smclib.h"

namespace smclibtest {

// Bytes from a hex text such as "3B 80 81"; spaces are ignored.
inline std::vector<UCHAR> Hex(const std::string &text) {
  std::vector<UCHAR> out;
  int high = -1;
  for (char ch : text) {
    int v;
    if (ch >= '0' && ch <= '9')
      v = ch - '0';
    else if (ch >= 'A' && ch <= 'F')
      v = ch - 'A' + 10;
    else if (ch >= 'a' && ch <= 'f')
      v = ch - 'a' + 10;
    else
      continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(UCHAR(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

// Appends the check byte that makes T0..TCK exclusive-or to zero.
inline std::vector<UCHAR> WithTck(std::vector<UCHAR> atr) {
  UCHAR x = 0;
  for (size_t i = 1; i < atr.size(); ++i) x ^= atr[i];
  atr.push_back(x);
  return atr;
}

// Appends the LRC of a T=1 block.
inline std::vector<UCHAR> WithLrc(std::vector<UCHAR> block) {
  UCHAR x = 0;
  for (UCHAR b : block) x ^= b;
  block.push_back(x);
  return block;
}

inline std::string ToHex(const UCHAR *p, size_t n) {
  static const char *digits = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

inline std::string ToHex(const std::vector<UCHAR> &v) { return ToHex(v.data(), v.size()); }

}  // namespace smclibtest
