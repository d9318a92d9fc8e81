// Counted strings and their conversion to and from the system's ANSI code page (through iconv;
// lengths are byte counts, so a double-byte character counts two).
#include <iconv.h>

#include <cerrno>
#include <string>

#include "kernel_internal.h"

namespace {

constexpr ULONG kStringTag = kernel::PoolTag("Strg");
// Keeps byte lengths even and lets a terminator's two bytes still fit a USHORT MaximumLength.
constexpr size_t kMaxCounted = 0xFFFE;  // largest even USHORT

std::string CodePageName() { return "CP" + std::to_string(kernel::AnsiCodePage()); }

// Converts `in` from one encoding to another; a character the target cannot hold becomes '?'
// (or U+003F), as the system's default character. False when the converter is unavailable.
bool Convert(const char *to, const char *from, const std::string &in, size_t unitSize, std::string *out) {
  // Returns false only when iconv cannot open this pair.
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out->clear();
  char *src = const_cast<char *>(in.data());
  size_t srcLeft = in.size();
  char buffer[256];
  while (srcLeft > 0) {
    char *dst = buffer;
    size_t dstLeft = sizeof buffer;
    // Converts through a 256-byte buffer, appending whatever each pass produced before its error
    // is looked at.
    const size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    out->append(buffer, dst - buffer);
    // E2BIG only means the buffer filled, so the loop goes on. Other errors drop one source unit
    // (2 bytes from UTF-16, 1 from ANSI, fewer if less is left) and append a question mark.
    if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
      // Unconvertible or truncated input: replace one source unit and go on.
      const size_t skip = srcLeft < unitSize ? srcLeft : unitSize;
      src += skip;
      srcLeft -= skip;
      if (unitSize == 2 && std::string(to) == "UTF-16LE") {
        out->append("?\0", 2);
      } else {
        out->push_back('?');
      }
    }
  }
  iconv_close(cd);
  return true;
}

}  // namespace

namespace kernel {

std::u16string ToU16(PCUNICODE_STRING s) {
  if (s == nullptr || s->Buffer == nullptr) return {};
  // Length is in bytes, so an odd trailing byte is dropped.
  return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

NTSTATUS AllocateUnicodeString(PUNICODE_STRING out, std::u16string_view text) {
  const size_t bytes = text.size() * sizeof(WCHAR);
  // At most 0xFFFC bytes of text, so MaximumLength, which adds the terminator, still fits a
  // USHORT.
  if (bytes > kMaxCounted - sizeof(WCHAR)) return STATUS_INVALID_PARAMETER;
  auto *buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), kStringTag));
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  out->Buffer = buffer;
  out->Length = static_cast<USHORT>(bytes);
  // Three characters give Length 6 and MaximumLength 8; the terminator is stored but not counted.
  out->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
  return STATUS_SUCCESS;
}

}  // namespace kernel

SIZE_T RtlCompareMemory(const VOID *Source1, const VOID *Source2, SIZE_T Length) {
  const auto *a = static_cast<const UCHAR *>(Source1);
  const auto *b = static_cast<const UCHAR *>(Source2);
  SIZE_T i = 0;
  while (i < Length && a[i] == b[i]) ++i;
  return i;
}

VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
  size_t n = 0;
  if (SourceString != nullptr) {
    while (SourceString[n] != 0 && (n + 1) * sizeof(WCHAR) < kMaxCounted) ++n;
  }
  DestinationString->Buffer = const_cast<PWSTR>(SourceString);
  DestinationString->Length = static_cast<USHORT>(n * sizeof(WCHAR));
  DestinationString->MaximumLength = SourceString ? static_cast<USHORT>((n + 1) * sizeof(WCHAR)) : 0;
}

VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString) {
  size_t n = 0;
  if (SourceString != nullptr) {
    while (SourceString[n] != 0 && n + 1 < 0xFFFF) ++n;
  }
  DestinationString->Buffer = const_cast<PCHAR>(SourceString);
  DestinationString->Length = static_cast<USHORT>(n);
  DestinationString->MaximumLength = SourceString ? static_cast<USHORT>(n + 1) : 0;
}

NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
  const std::u16string text = kernel::ToU16(SourceString);
  std::string bytes;
  if (!Convert(CodePageName().c_str(), "UTF-16LE",
               std::string(reinterpret_cast<const char *>(text.data()), text.size() * 2), 2, &bytes)) {
    return STATUS_UNSUCCESSFUL;
  }
  // At most 0xFFFE bytes, so adding the zero byte still fits MaximumLength.
  if (bytes.size() > 0xFFFE) return STATUS_INVALID_PARAMETER_2;
  if (AllocateDestinationString) {
    auto *buffer = static_cast<PCHAR>(ExAllocatePoolWithTag(PagedPool, bytes.size() + 1, kStringTag));
    if (buffer == nullptr) return STATUS_NO_MEMORY;
    std::memcpy(buffer, bytes.data(), bytes.size());
    buffer[bytes.size()] = 0;
    DestinationString->Buffer = buffer;
    DestinationString->Length = static_cast<USHORT>(bytes.size());
    DestinationString->MaximumLength = static_cast<USHORT>(bytes.size() + 1);
    return STATUS_SUCCESS;
  }
  // Caller's buffer: never write past MaximumLength; add the zero byte only when it fits.
  const size_t room = DestinationString->MaximumLength;
  // The copy is capped at MaximumLength. With 5 converted bytes and room 4, four bytes are copied,
  // no zero is added, and STATUS_BUFFER_OVERFLOW is returned with Length 4.
  const size_t copied = bytes.size() < room ? bytes.size() : room;
  if (copied > 0) std::memcpy(DestinationString->Buffer, bytes.data(), copied);
  DestinationString->Length = static_cast<USHORT>(copied);
  if (copied < room) DestinationString->Buffer[copied] = 0;
  return copied < bytes.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
  std::string in;
  if (SourceString != nullptr && SourceString->Buffer != nullptr) {
    in.assign(SourceString->Buffer, SourceString->Length);
  }
  std::string utf16;
  if (!Convert("UTF-16LE", CodePageName().c_str(), in, 1, &utf16)) return STATUS_UNSUCCESSFUL;
  // This check also rules out the only non-memory failure of AllocateUnicodeString, which is why
  // any other result maps to success below.
  if (utf16.size() > kMaxCounted - sizeof(WCHAR)) return STATUS_INVALID_PARAMETER_2;
  const std::u16string text(reinterpret_cast<const char16_t *>(utf16.data()), utf16.size() / 2);
  if (AllocateDestinationString) {
    return kernel::AllocateUnicodeString(DestinationString, text) == STATUS_INSUFFICIENT_RESOURCES ? STATUS_NO_MEMORY
                                                                                                   : STATUS_SUCCESS;
  }
  // Room is counted in characters, so an odd MaximumLength loses its last byte.
  const size_t room = DestinationString->MaximumLength / sizeof(WCHAR);
  const size_t copied = text.size() < room ? text.size() : room;
  std::copy(text.begin(), text.begin() + copied, DestinationString->Buffer);
  DestinationString->Length = static_cast<USHORT>(copied * sizeof(WCHAR));
  if (copied < room) DestinationString->Buffer[copied] = 0;
  return copied < text.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
  // Clearing Buffer makes a second call do nothing.
  if (UnicodeString->Buffer != nullptr) ExFreePool(UnicodeString->Buffer);
  UnicodeString->Buffer = nullptr;
  UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

VOID RtlFreeAnsiString(PANSI_STRING AnsiString) {
  if (AnsiString->Buffer != nullptr) ExFreePool(AnsiString->Buffer);
  AnsiString->Buffer = nullptr;
  AnsiString->Length = AnsiString->MaximumLength = 0;
}

VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
  // A missing source empties the destination's Length and leaves its buffer untouched.
  if (SourceString == nullptr || SourceString->Buffer == nullptr) {
    DestinationString->Length = 0;
    return;
  }
  const USHORT bytes =
      SourceString->Length < DestinationString->MaximumLength ? SourceString->Length : DestinationString->MaximumLength;
  // The copy is cut to whole characters: source 10 bytes into MaximumLength 7 copies 6 bytes, and
  // with only 1 byte left no terminator is written.
  const USHORT even = static_cast<USHORT>(bytes & ~1u);
  std::memmove(DestinationString->Buffer, SourceString->Buffer, even);
  DestinationString->Length = even;
  if (even + sizeof(WCHAR) <= DestinationString->MaximumLength) DestinationString->Buffer[even / 2] = 0;
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
  if (Source == nullptr || Source->Length == 0) return STATUS_SUCCESS;
  // Summed as size_t so two large USHORT lengths cannot wrap. The check counts text only; the
  // terminator is added just when room remains.
  if (size_t{Destination->Length} + Source->Length > Destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  std::memmove(reinterpret_cast<char *>(Destination->Buffer) + Destination->Length, Source->Buffer, Source->Length);
  Destination->Length = static_cast<USHORT>(Destination->Length + Source->Length);
  if (size_t{Destination->Length} + sizeof(WCHAR) <= Destination->MaximumLength) {
    Destination->Buffer[Destination->Length / 2] = 0;
  }
  return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
  UNICODE_STRING s;
  RtlInitUnicodeString(&s, Source);
  return RtlAppendUnicodeStringToString(Destination, &s);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
  // Lengths in bytes must match before any character is compared.
  if (String1->Length != String2->Length) return FALSE;
  for (size_t i = 0; i < String1->Length / sizeof(WCHAR); ++i) {
    char16_t a = String1->Buffer[i], b = String2->Buffer[i];
    if (CaseInSensitive) {
      // Case folding covers ASCII letters only.
      if (a >= u'a' && a <= u'z') a = static_cast<char16_t>(a - 32);
      if (b >= u'a' && b <= u'z') b = static_cast<char16_t>(b - 32);
    }
    if (a != b) return FALSE;
  }
  return TRUE;
}

NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String) {
  // Base 0 means decimal.
  if (Base == 0) Base = 10;
  if (Base != 2 && Base != 8 && Base != 10 && Base != 16) return STATUS_INVALID_PARAMETER;
  // Room for 32 binary digits plus one spare.
  char16_t digits[33];
  size_t n = 0;
  // Digits are produced least significant first, and uppercase; do-while makes 0 give "0". 255 in
  // base 16 gives "FF".
  do {
    const ULONG d = Value % Base;
    digits[n++] = static_cast<char16_t>(d < 10 ? u'0' + d : u'A' + d - 10);
    Value /= Base;
  } while (Value != 0);
  // Needs room for the digits plus a terminator, which Length does not count. "FF" needs a
  // MaximumLength of 6.
  if ((n + 1) * sizeof(WCHAR) > String->MaximumLength) return STATUS_BUFFER_OVERFLOW;
  for (size_t i = 0; i < n; ++i) String->Buffer[i] = digits[n - 1 - i];
  String->Buffer[n] = 0;
  String->Length = static_cast<USHORT>(n * sizeof(WCHAR));
  return STATUS_SUCCESS;
}
