// Run-time library: counted strings, code page conversion and memory helpers.
#pragma once

#include <cstring>

#include "nt_types.h"

// Counted UTF-16 string: Length and MaximumLength in bytes, no terminating zero required.
typedef struct _UNICODE_STRING {
  USHORT Length;
  USHORT MaximumLength;
  PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING *PCUNICODE_STRING;

// Counted string of bytes in the system's ANSI code page.
typedef struct _STRING {
  USHORT Length;
  USHORT MaximumLength;
  PCHAR Buffer;
} STRING, ANSI_STRING, *PSTRING, *PANSI_STRING;
typedef const STRING *PCANSI_STRING;

#define RtlZeroMemory(Destination, Length) memset((Destination), 0, (Length))
#define RtlFillMemory(Destination, Length, Fill) memset((Destination), (Fill), (Length))
#define RtlCopyMemory(Destination, Source, Length) memcpy((Destination), (Source), (Length))
#define RtlMoveMemory(Destination, Source, Length) memmove((Destination), (Source), (Length))
#define RtlEqualMemory(Destination, Source, Length) (!memcmp((Destination), (Source), (Length)))

// Number of leading bytes that are equal in the two blocks.
SIZE_T RtlCompareMemory(const VOID *Source1, const VOID *Source2, SIZE_T Length);

// Points the string at a zero-terminated UTF-16 text (NULL gives an empty string).
VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);

// Points the string at a zero-terminated byte text (NULL gives an empty string).
VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString);

// Converts to the system's ANSI code page. With AllocateDestinationString the buffer comes from
// the pool (free it with RtlFreeAnsiString) and holds a terminating zero byte; otherwise the
// caller's MaximumLength bounds the bytes written (STATUS_BUFFER_OVERFLOW when too small).
// Length counts bytes, so a double-byte character counts two.
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString);

// Converts from the system's ANSI code page to UTF-16, allocating like the routine above.
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString);

// Frees a buffer that a platform routine allocated for the string, and empties the string.
VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);

// Frees a buffer that RtlUnicodeStringToAnsiString allocated, and empties the string.
VOID RtlFreeAnsiString(PANSI_STRING AnsiString);

// Copies as much of Source as fits into Destination's buffer.
VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);

// Appends Source to Destination; STATUS_BUFFER_TOO_SMALL when it does not fit.
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);

// Appends a zero-terminated UTF-16 text; STATUS_BUFFER_TOO_SMALL when it does not fit.
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);

// TRUE when the two strings hold the same characters (optionally ignoring ASCII case).
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);

// Writes Value in the given base (2, 8, 10 or 16) as text into String's buffer.
NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String);
