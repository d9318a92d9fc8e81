// Event log entries and the symbolic link of readers on systems without device interfaces.
#include "smclib_private.h"

// Sizes the entry as the fixed header up to DumpData, plus one ULONG when DumpData is nonzero,
// plus the insertion text and its terminator, never below sizeof(IO_ERROR_LOG_PACKET); a null
// Object or a failed allocation writes nothing.
VOID SmartcardLogError(PVOID Object, NTSTATUS ErrorCode, PUNICODE_STRING Insertion, ULONG DumpData) {
  if (Object == nullptr) return;
  ULONG base = (ULONG)offsetof(IO_ERROR_LOG_PACKET, DumpData) + (DumpData ? sizeof(ULONG) : 0);
  // Round the string offset to a character boundary; keep the text only as far as it fits.
  base = (base + 1) & ~1UL;
  ULONG textBytes = 0;
  if (Insertion != nullptr && Insertion->Buffer != nullptr) {
    // An odd Length drops its last byte (7 becomes 6), and the text is cut so that it and its
    // two-byte terminator end within ERROR_LOG_MAXIMUM_SIZE.
    textBytes = Insertion->Length & ~1U;
    ULONG room = ERROR_LOG_MAXIMUM_SIZE - base - sizeof(WCHAR);
    if (textBytes > room) textBytes = room;
  }
  ULONG size = base + (Insertion != nullptr ? textBytes + sizeof(WCHAR) : 0);
  if (size < sizeof(IO_ERROR_LOG_PACKET)) size = sizeof(IO_ERROR_LOG_PACKET);
  auto *entry = (PIO_ERROR_LOG_PACKET)IoAllocateErrorLogEntry(Object, (UCHAR)size);
  if (entry == nullptr) return;
  entry->ErrorCode = ErrorCode;
  entry->FinalStatus = ErrorCode;
  if (DumpData) {
    entry->DumpDataSize = sizeof(ULONG);
    entry->DumpData[0] = DumpData;
  }
  // An Insertion with a null Buffer still gives one string, the empty one, made of just the
  // terminator.
  if (Insertion != nullptr) {
    entry->NumberOfStrings = 1;
    entry->StringOffset = (USHORT)base;
    PUCHAR text = (PUCHAR)entry + base;
    if (textBytes) memcpy(text, Insertion->Buffer, textBytes);
    text[textBytes] = 0;
    text[textBytes + 1] = 0;
  }
  IoWriteErrorLogEntry(entry);
}

NTSTATUS SmartcardCreateLink(PUNICODE_STRING LinkName, PUNICODE_STRING DeviceName) {
  if (LinkName == nullptr || DeviceName == nullptr || DeviceName->Buffer == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  static const char kPrefix[] = "\\DosDevices\\SCReader";
  const ULONG prefixChars = sizeof(kPrefix) - 1;
  const ULONG chars = prefixChars + 1;  // one decimal digit
  PWSTR buffer = (PWSTR)ExAllocatePoolWithTag(NonPagedPool, (chars + 1) * sizeof(WCHAR), SMCLIB_POOL_TAG);
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  for (ULONG i = 0; i < prefixChars; ++i) buffer[i] = (WCHAR)kPrefix[i];
  buffer[chars] = 0;

  NTSTATUS status = STATUS_OBJECT_NAME_COLLISION;
  // Units 0 to 9 are tried in order, one decimal digit each; only a name already taken moves on to
  // the next unit, and any other failure ends the search.
  for (ULONG unit = 0; unit < MAXIMUM_SMARTCARD_READERS; ++unit) {
    buffer[prefixChars] = (WCHAR)('0' + unit);
    UNICODE_STRING name;
    name.Buffer = buffer;
    name.Length = (USHORT)(chars * sizeof(WCHAR));
    name.MaximumLength = (USHORT)((chars + 1) * sizeof(WCHAR));
    status = IoCreateSymbolicLink(&name, DeviceName);
    if (NT_SUCCESS(status)) {
      *LinkName = name;
      return status;
    }
    if (status != STATUS_OBJECT_NAME_COLLISION && status != STATUS_OBJECT_NAME_EXISTS) break;
  }
  // On failure the buffer is freed and LinkName is left empty.
  ExFreePool(buffer);
  LinkName->Buffer = nullptr;
  LinkName->Length = LinkName->MaximumLength = 0;
  return status;
}
