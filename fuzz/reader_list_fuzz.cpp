// rwcheck's reader-list parsing: a PC/SC multi-string as the library hands it over, with any
// bytes, any claimed length and a buffer of exactly the size it says. The table of names never
// overflows, and every name kept is terminated and no longer than an entry holds.
//
// Input: 4 bytes of claimed length, then the buffer's bytes.
#include <cstdint>
#include <cstring>
#include <memory>

#include "reader_select.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  DWORD claimed;
  memcpy(&claimed, data, 4);
  const size_t length = size - 4;
  // A heap block of exactly the buffer's size, so a read past it is caught.
  auto buffer = std::make_unique<char[]>(length == 0 ? 1 : length);
  if (length != 0) memcpy(buffer.get(), data + 4, length);
  g_nReaders = 0;
  StoreReaderNames(length == 0 ? nullptr : buffer.get(), claimed, DWORD(length));
  if (g_nReaders < 0 || g_nReaders > kMaxReaders) __builtin_trap();
  for (int i = 0; i < g_nReaders; ++i) {
    const size_t n = strnlen(g_aszReaders[i], kReaderNameSize);
    if (n == 0 || n >= size_t(kReaderNameSize)) __builtin_trap();
  }
  return 0;
}
