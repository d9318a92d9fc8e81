// The system event log as drivers write to it.
#pragma once

#include "io_types.h"

typedef struct _IO_ERROR_LOG_PACKET {
  UCHAR MajorFunctionCode;
  UCHAR RetryCount;
  USHORT DumpDataSize;     // bytes of DumpData
  USHORT NumberOfStrings;  // zero-terminated UTF-16 strings at StringOffset
  USHORT StringOffset;
  USHORT EventCategory;
  NTSTATUS ErrorCode;
  ULONG UniqueErrorValue;
  NTSTATUS FinalStatus;
  ULONG SequenceNumber;
  ULONG IoControlCode;
  LARGE_INTEGER DeviceOffset;
  ULONG DumpData[1];
} IO_ERROR_LOG_PACKET, *PIO_ERROR_LOG_PACKET;

#define ERROR_LOG_MAXIMUM_SIZE 240

// Allocates a zeroed entry of EntrySize bytes (at least sizeof(IO_ERROR_LOG_PACKET), at most
// ERROR_LOG_MAXIMUM_SIZE) for a driver or device object; NULL on failure.
PVOID IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize);

// Puts the entry into the event log and frees it.
VOID IoWriteErrorLogEntry(PVOID ElEntry);

// Frees an entry that is not going to be written.
VOID IoFreeErrorLogEntry(PVOID ElEntry);
