// Library-internal declarations shared by the smclib sources (not for drivers).
#pragma once

#include "smclib.h"

// Pool tag of everything the library allocates ("SMCL").
#define SMCLIB_POOL_TAG 0x4C434D53UL

// Default size of the request and reply buffers when the driver leaves BufferSize at 0.
#define SMCLIB_DEFAULT_BUFFER_SIZE 288

// Default reader clock when the driver gives none (kHz).
#define SMCLIB_DEFAULT_CLK_KHZ 3571

// Requests up to this long are copied into the reader's own buffer; longer ones (extended
// APDUs) into one allocated for the request.
#define SMCLIB_REQUEST_COPY_SIZE 512

// What the library keeps per reader besides the public OsData fields.
struct _SMCLIB_PRIVATE {
  KSPIN_LOCK RemoveLockSpin;  // guards the remove-lock fields
  LONG RemoveCount;           // references held, not counting removal's own
  BOOLEAN Removed;            // release-and-wait has begun: no new references
  KEVENT RemoveEvent;         // set when RemoveCount falls to 0 after removal began
  BOOLEAN EverAcquired;       // a reference was ever taken (a device that failed creation: never)
  KEVENT CardOperation;       // synchronization event: held while a card operation runs
  // The running card operation's input, used only under CardOperation.
  UCHAR RequestCopy[SMCLIB_REQUEST_COPY_SIZE];
};
typedef struct _SMCLIB_PRIVATE SMCLIB_PRIVATE, *PSMCLIB_PRIVATE;

// The interface bytes of an ATR as parsed, before they are turned into times.
struct SmclibAtrInfo {
  bool inverse = false;
  ULONG historicalOffset = 0;
  ULONG historicalLength = 0;
  bool hasTck = false;
  bool ta1 = false;
  UCHAR fl = 1, dl = 1;
  UCHAR ii = 0, p = 0;
  UCHAR n = 0;
  bool specific = false;          // TA2 present
  UCHAR specificProtocol = 0;     // its low nibble
  bool specificImplicit = false;  // TA2 bit 5: parameters other than those of TA1
  UCHAR wi = 10;
  ULONG protocols = 0;  // SCARD_PROTOCOL_* offered
  UCHAR ifsc = 32;
  UCHAR cwi = 13, bwi = 4;
  UCHAR edc = T1_LRC;
};

// Parses the bytes of an ATR; STATUS_UNRECOGNIZED_MEDIA when it is malformed. Never reads past
// Length bytes.
NTSTATUS SmclibParseAtr(const UCHAR *Atr, ULONG Length, SmclibAtrInfo *Info);

// Clock rate conversion factor Fi for a TA1 high nibble; 0 for a reserved value.
ULONG SmclibFi(UCHAR Fl);

// Bit rate adjustment factor Di for a TA1 low nibble; 0 for a reserved value.
ULONG SmclibDi(UCHAR Dl);

// Maximum clock in kHz for a TA1 high nibble; 0 for a reserved value.
ULONG SmclibFmaxKhz(UCHAR Fl);

// Puts the T=1 engine back to its state after a card reset (sequence numbers, IFS exchange).
VOID SmclibT1Reset(PSMARTCARD_EXTENSION SmartcardExtension);

// LRC of Length bytes.
UCHAR SmclibLrc(const UCHAR *Data, ULONG Length);

// CRC (ISO/IEC 13239, as T=1 uses it) of Length bytes.
USHORT SmclibCrc(const UCHAR *Data, ULONG Length);

// Answers IOCTL_SMARTCARD_GET_ATTRIBUTE from the extension's records.
NTSTATUS SmclibGetAttribute(PSMARTCARD_EXTENSION SmartcardExtension);

// Handles IOCTL_SMARTCARD_SET_ATTRIBUTE.
NTSTATUS SmclibSetAttribute(PSMARTCARD_EXTENSION SmartcardExtension);
