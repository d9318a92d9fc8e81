// The smart card driver library: the per-reader record a reader driver embeds, the request
// codes and attributes of smart card readers, and the library routines (request handling,
// ATR parsing, the T=1 protocol engine, the remove lock, event logging).
#pragma once

#include "wdm.h"

// A T=1 exchange that broke the block protocol beyond recovery.
#ifndef STATUS_DEVICE_PROTOCOL_ERROR
#define STATUS_DEVICE_PROTOCOL_ERROR ((NTSTATUS)0xC0000186L)
#endif

// ---------------------------------------------------------------------------------------------
// Request codes: CTL_CODE(FILE_DEVICE_SMARTCARD, n, METHOD_BUFFERED, FILE_ANY_ACCESS).
// ---------------------------------------------------------------------------------------------
#define SMARTCARD_DEVICE_TYPE 0x00000031
#define SCARD_IOCTL_CODE(n) ((ULONG)((SMARTCARD_DEVICE_TYPE << 16) | ((n) << 2)))

#define IOCTL_SMARTCARD_POWER SCARD_IOCTL_CODE(1)            // 0x310004
#define IOCTL_SMARTCARD_GET_ATTRIBUTE SCARD_IOCTL_CODE(2)    // 0x310008
#define IOCTL_SMARTCARD_SET_ATTRIBUTE SCARD_IOCTL_CODE(3)    // 0x31000C
#define IOCTL_SMARTCARD_CONFISCATE SCARD_IOCTL_CODE(4)       // 0x310010
#define IOCTL_SMARTCARD_TRANSMIT SCARD_IOCTL_CODE(5)         // 0x310014
#define IOCTL_SMARTCARD_EJECT SCARD_IOCTL_CODE(6)            // 0x310018
#define IOCTL_SMARTCARD_SWALLOW SCARD_IOCTL_CODE(7)          // 0x31001C
#define IOCTL_SMARTCARD_IS_PRESENT SCARD_IOCTL_CODE(10)      // 0x310028
#define IOCTL_SMARTCARD_IS_ABSENT SCARD_IOCTL_CODE(11)       // 0x31002C
#define IOCTL_SMARTCARD_SET_PROTOCOL SCARD_IOCTL_CODE(12)    // 0x310030
#define IOCTL_SMARTCARD_GET_STATE SCARD_IOCTL_CODE(14)       // 0x310038
#define IOCTL_SMARTCARD_GET_LAST_ERROR SCARD_IOCTL_CODE(15)  // 0x31003C

// ---------------------------------------------------------------------------------------------
// Reader attributes (class << 16 | tag).
// ---------------------------------------------------------------------------------------------
#ifndef SCARD_ATTR_VALUE
#define SCARD_ATTR_VALUE(Class, Tag) ((((ULONG)(Class)) << 16) | ((ULONG)(Tag)))
#endif
#ifndef SCARD_CLASS_VENDOR_INFO
#define SCARD_CLASS_VENDOR_INFO 1
#define SCARD_CLASS_COMMUNICATIONS 2
#define SCARD_CLASS_PROTOCOL 3
#define SCARD_CLASS_POWER_MGMT 4
#define SCARD_CLASS_SECURITY 5
#define SCARD_CLASS_MECHANICAL 6
#define SCARD_CLASS_VENDOR_DEFINED 7
#define SCARD_CLASS_IFD_PROTOCOL 8
#define SCARD_CLASS_ICC_STATE 9
#define SCARD_CLASS_SYSTEM 0x7fff
#endif
#ifndef SCARD_ATTR_VENDOR_NAME
#define SCARD_ATTR_VENDOR_NAME SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0100)
#define SCARD_ATTR_VENDOR_IFD_TYPE SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0101)
#define SCARD_ATTR_VENDOR_IFD_VERSION SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0102)
#define SCARD_ATTR_VENDOR_IFD_SERIAL_NO SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0103)
#define SCARD_ATTR_CHANNEL_ID SCARD_ATTR_VALUE(SCARD_CLASS_COMMUNICATIONS, 0x0110)
#define SCARD_ATTR_ASYNC_PROTOCOL_TYPES SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0120)
#define SCARD_ATTR_DEFAULT_CLK SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0121)
#define SCARD_ATTR_MAX_CLK SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0122)
#define SCARD_ATTR_DEFAULT_DATA_RATE SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0123)
#define SCARD_ATTR_MAX_DATA_RATE SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0124)
#define SCARD_ATTR_MAX_IFSD SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0125)
#define SCARD_ATTR_SYNC_PROTOCOL_TYPES SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0126)
#define SCARD_ATTR_POWER_MGMT_SUPPORT SCARD_ATTR_VALUE(SCARD_CLASS_POWER_MGMT, 0x0131)
#define SCARD_ATTR_USER_TO_CARD_AUTH_DEVICE SCARD_ATTR_VALUE(SCARD_CLASS_SECURITY, 0x0140)
#define SCARD_ATTR_USER_AUTH_INPUT_DEVICE SCARD_ATTR_VALUE(SCARD_CLASS_SECURITY, 0x0142)
#define SCARD_ATTR_CHARACTERISTICS SCARD_ATTR_VALUE(SCARD_CLASS_MECHANICAL, 0x0150)
#define SCARD_ATTR_CURRENT_PROTOCOL_TYPE SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0201)
#define SCARD_ATTR_CURRENT_CLK SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0202)
#define SCARD_ATTR_CURRENT_F SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0203)
#define SCARD_ATTR_CURRENT_D SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0204)
#define SCARD_ATTR_CURRENT_N SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0205)
#define SCARD_ATTR_CURRENT_W SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0206)
#define SCARD_ATTR_CURRENT_IFSC SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0207)
#define SCARD_ATTR_CURRENT_IFSD SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0208)
#define SCARD_ATTR_CURRENT_BWT SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0209)
#define SCARD_ATTR_CURRENT_CWT SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x020a)
#define SCARD_ATTR_CURRENT_EBC_ENCODING SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x020b)
#define SCARD_ATTR_EXTENDED_BWT SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x020c)
#define SCARD_ATTR_ICC_PRESENCE SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE, 0x0300)
#define SCARD_ATTR_ICC_INTERFACE_STATUS SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE, 0x0301)
#define SCARD_ATTR_CURRENT_IO_STATE SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE, 0x0302)
#define SCARD_ATTR_ATR_STRING SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE, 0x0303)
#define SCARD_ATTR_ICC_TYPE_PER_ATR SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE, 0x0304)
#define SCARD_ATTR_DEVICE_UNIT SCARD_ATTR_VALUE(SCARD_CLASS_SYSTEM, 0x0001)
#define SCARD_ATTR_DEVICE_IN_USE SCARD_ATTR_VALUE(SCARD_CLASS_SYSTEM, 0x0002)
#endif

// ---------------------------------------------------------------------------------------------
// Card states, protocols, power codes, reader types.
// ---------------------------------------------------------------------------------------------
#define SCARD_UNKNOWN 0
#define SCARD_ABSENT 1
#define SCARD_PRESENT 2
#define SCARD_SWALLOWED 3
#define SCARD_POWERED 4
#define SCARD_NEGOTIABLE 5
#define SCARD_SPECIFIC 6

#define SCARD_PROTOCOL_UNDEFINED 0x00000000
#define SCARD_PROTOCOL_T0 0x00000001
#define SCARD_PROTOCOL_T1 0x00000002
#define SCARD_PROTOCOL_RAW 0x00010000
#define SCARD_PROTOCOL_Tx (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)
#define SCARD_PROTOCOL_DEFAULT 0x80000000
#define SCARD_PROTOCOL_OPTIMAL 0x00000000

#define SCARD_POWER_DOWN 0
#define SCARD_COLD_RESET 1
#define SCARD_WARM_RESET 2

#define SCARD_READER_TYPE_SERIAL 0x01
#define SCARD_READER_TYPE_PARALELL 0x02
#define SCARD_READER_TYPE_KEYBOARD 0x04
#define SCARD_READER_TYPE_SCSI 0x08
#define SCARD_READER_TYPE_IDE 0x10
#define SCARD_READER_TYPE_USB 0x20
#define SCARD_READER_TYPE_PCMCIA 0x40
#define SCARD_READER_TYPE_VENDOR 0xF0

#define PTS_TYPE_DEFAULT 0x00
#define PTS_TYPE_OPTIMAL 0x01
#define PTS_TYPE_USER 0x02

// The library version a driver declares in `Version`.
#define SMCLIB_VERSION 0x150

#define MAXIMUM_ATTR_STRING_LENGTH 32
#define MAXIMUM_SMARTCARD_READERS 10
#define SCARD_ATR_LENGTH 33

// Indices into `ReaderFunction`.
#define RDF_CARD_POWER 0
#define RDF_TRANSMIT 1
#define RDF_SET_PROTOCOL 2
#define RDF_CARD_TRACKING 3
#define RDF_IOCTL_VENDOR 4
#define RDF_READER_SWALLOW 5
#define RDF_CARD_EJECT 6
#define RDF_ATR_PARSE 7
#define RDF_MAX 16

// T=1 error detection kinds (`CardCapabilities.T1.EDC`).
#define T1_LRC 0
#define T1_CRC 1

// The device interface class every smart card reader registers, and the one the smart card
// service enumerates: {50DD5230-BA8A-11D1-BF5D-0000F805F530}.
inline constexpr GUID GUID_DEVINTERFACE_SMARTCARD_READER = {
    0x50DD5230, 0xBA8A, 0x11D1, {0xBF, 0x5D, 0x00, 0x00, 0xF8, 0x05, 0xF5, 0x30}};

// The PC/SC request header in front of every APDU and every response.
typedef struct _SCARD_IO_REQUEST {
  ULONG dwProtocol;
  ULONG cbPciLength;  // this header's length, header included
} SCARD_IO_REQUEST, *PSCARD_IO_REQUEST;
typedef const SCARD_IO_REQUEST *LPCSCARD_IO_REQUEST;

typedef struct _SMARTCARD_EXTENSION SMARTCARD_EXTENSION, *PSMARTCARD_EXTENSION;

// The driver's own per-reader record; the driver defines it.
struct _READER_EXTENSION;
typedef struct _READER_EXTENSION READER_EXTENSION, *PREADER_EXTENSION;

typedef NTSTATUS (*PRDF_FUNCTION)(PSMARTCARD_EXTENSION SmartcardExtension);

typedef struct _VENDOR_ATTR {
  struct {
    UCHAR Buffer[MAXIMUM_ATTR_STRING_LENGTH];
    USHORT Length;
  } VendorName;
  struct {
    UCHAR Buffer[MAXIMUM_ATTR_STRING_LENGTH];
    USHORT Length;
  } IfdType;
  ULONG UnitNo;
  // Laid out as one 32-bit value 0xMMmmbbbb on a little-endian machine.
  union {
    struct {
      USHORT BuildNumber;
      UCHAR VersionMinor;
      UCHAR VersionMajor;
    };
    ULONG Value;
  } IfdVersion;
  struct {
    UCHAR Buffer[MAXIMUM_ATTR_STRING_LENGTH];
    USHORT Length;
  } IfdSerialNo;
  ULONG Reserved[4];
} VENDOR_ATTR, *PVENDOR_ATTR;

typedef struct _SCARD_READER_CAPABILITIES {
  ULONG SupportedProtocols;
  ULONG Reserved;
  ULONG ReaderType;
  ULONG MechProperties;
  ULONG CurrentState;
  ULONG Channel;
  struct {
    ULONG Default;
    ULONG Max;
  } CLKFrequency;  // kHz
  struct {
    ULONG Default;
    ULONG Max;
  } DataRate;  // bit/s
  ULONG MaxIFSD;
  ULONG PowerMgmtSupport;
  ULONG CardConfiscated;
} SCARD_READER_CAPABILITIES, *PSCARD_READER_CAPABILITIES;

typedef struct _PTS_DATA {
  UCHAR Type;  // PTS_TYPE_*
  UCHAR Fl;
  UCHAR Dl;
  ULONG CLKFrequency;
  ULONG DataRate;
  UCHAR StopBits;
} PTS_DATA, *PPTS_DATA;

// What an ATR says about a card; filled by SmartcardUpdateCardCapabilities.
typedef struct _SCARD_CARD_CAPABILITIES {
  BOOLEAN InversConvention;  // TS was 0x3F
  ULONG etu;                 // elementary time unit in microseconds (rounded), at Fl/Dl
  struct {
    UCHAR Buffer[64];
    UCHAR Length;
  } ATR;
  struct {
    UCHAR Buffer[16];
    UCHAR Length;
  } HistoricalChars;
  UCHAR Fl;                // index into the clock rate conversion table (TA1 high nibble)
  UCHAR Dl;                // index into the bit rate adjustment table (TA1 low nibble)
  ULONG Fi;                // clock rate conversion factor of Fl
  ULONG Di;                // bit rate adjustment factor of Dl
  ULONG FMax;              // maximum clock frequency in kHz for Fl
  UCHAR II;                // programming current (TB1), kept for completeness
  UCHAR P;                 // programming voltage (TB1)
  UCHAR N;                 // extra guard time (TC1)
  ULONG GT;                // guard time in microseconds
  BOOLEAN Tck;             // the ATR carries a check byte
  BOOLEAN SpecificMode;    // TA2 present: the card works in the specific mode it names
  UCHAR SpecificProtocol;  // protocol of TA2, valid when SpecificMode
  struct {
    ULONG Supported;  // SCARD_PROTOCOL_* bits offered by the ATR
    ULONG Selected;   // SCARD_PROTOCOL_* in use, 0 = undefined
  } Protocol;
  struct {
    UCHAR WI;  // waiting integer (TC2), default 10
    ULONG WT;  // work waiting time in microseconds
  } T0;
  struct {
    UCHAR IFSC;  // information field size of the card (first TA for T=1), default 32
    UCHAR CWI;   // character waiting integer, default 13
    UCHAR BWI;   // block waiting integer, default 4
    UCHAR EDC;   // T1_LRC or T1_CRC
    ULONG CWT;   // character waiting time in microseconds
    ULONG BWT;   // block waiting time in microseconds
    ULONG BGT;   // block guard time in microseconds
  } T1;
  PTS_DATA PtsData;
  UCHAR Reserved[16];
} SCARD_CARD_CAPABILITIES, *PSCARD_CARD_CAPABILITIES;

// The library's operating-system data; created by SmartcardInitialize.
typedef struct _OS_DEP_DATA {
  PDEVICE_OBJECT DeviceObject;      // set by the driver after SmartcardInitialize
  PIRP CurrentIrp;                  // the request being handled, or null
  PIRP NotificationIrp;             // the held card-tracking request, or null
  KSPIN_LOCK SpinLock;              // guards the card state during the driver's presence poll
  struct _SMCLIB_PRIVATE *Private;  // the library's own state (remove lock, serialisation)
} OS_DEP_DATA, *POS_DEP_DATA;

// One request as the card operations see it.
typedef struct _IO_REQUEST {
  PUCHAR RequestBuffer;
  ULONG RequestBufferLength;
  PUCHAR ReplyBuffer;
  ULONG ReplyBufferLength;
  PULONG_PTR Information;  // the caller's count of bytes returned
} IO_REQUEST_DATA, *PIO_REQUEST_DATA;

typedef struct _SMARTCARD_BUFFER {
  PUCHAR Buffer;
  ULONG BufferSize;    // bytes available; the driver sets it before SmartcardInitialize
  ULONG BufferLength;  // bytes in use
} SMARTCARD_REQUEST, *PSMARTCARD_REQUEST, SMARTCARD_REPLY, *PSMARTCARD_REPLY;

// State of the T=1 engine for one reader. IFSC, IFSD, NAD and Wtx are the driver's to read
// (and NAD and IFSD to set); the rest is the engine's own.
typedef struct _T1_DATA {
  UCHAR IFSC;             // information field size of the card, as in force now
  UCHAR IFSD;             // information field size of this side, offered in S(IFS request)
  UCHAR NAD;              // node address byte of the blocks sent
  UCHAR Wtx;              // waiting time multiplier for the block awaited now (0 = none)
  UCHAR SSN;              // N(S) of the next I-block this side sends
  UCHAR RSN;              // N(S) expected in the next I-block from the card
  UCHAR State;            // phase of the exchange in progress (engine-internal)
  UCHAR LastError;        // kind of the last faulty reply (engine-internal)
  BOOLEAN IfsNegotiated;  // S(IFS) exchanged since the card was reset or the link resynchronised
  BOOLEAN Overflow;       // response bytes did not fit and were dropped
  UCHAR ErrorCount;       // consecutive faulty replies
  UCHAR ResynchCount;     // S(RESYNCH) attempts in this exchange
  UCHAR SentKind;         // kind of the block in Next (engine-internal)
  UCHAR NextPcb;          // the block to send next: PCB, LEN and INF
  UCHAR NextLen;
  UCHAR NextInf[254];
  BOOLEAN ChunkMore;    // the I-block in flight has its more-data bit set
  ULONG ChunkLength;    // INF bytes of the I-block in flight
  ULONG BytesSent;      // APDU bytes the card has acknowledged
  ULONG BytesReceived;  // response bytes stored behind the reply header
  ULONG HeaderLength;   // SCARD_IO_REQUEST length of the request in flight
  ULONG BlockCount;     // blocks received in this exchange
} T1_DATA, *PT1_DATA;

struct _SMARTCARD_EXTENSION {
  ULONG Version;  // SMCLIB_VERSION the driver was built for
  VENDOR_ATTR VendorAttr;
  PRDF_FUNCTION ReaderFunction[RDF_MAX];
  SCARD_CARD_CAPABILITIES CardCapabilities;
  ULONG LastError;
  IO_REQUEST_DATA IoRequest;
  ULONG MajorIoControlCode;  // the IOCTL being handled
  ULONG MinorIoControlCode;  // its first input ULONG, where the request has one
  POS_DEP_DATA OsData;
  SCARD_READER_CAPABILITIES ReaderCapabilities;
  PREADER_EXTENSION ReaderExtension;
  SMARTCARD_REPLY SmartcardReply;
  SMARTCARD_REQUEST SmartcardRequest;
  T1_DATA T1;
  ULONG Reserved[25];
};

// ---------------------------------------------------------------------------------------------
// Routines.
// ---------------------------------------------------------------------------------------------

// Creates OsData and the request and reply buffers (sized by their BufferSize, default 288).
NTSTATUS SmartcardInitialize(PSMARTCARD_EXTENSION SmartcardExtension);

// Frees what SmartcardInitialize made; OsData and both buffers are null afterwards.
VOID SmartcardExit(PSMARTCARD_EXTENSION SmartcardExtension);

// Handles one smart card device-control request: completes it, or holds a card-tracking request
// in OsData->NotificationIrp and returns STATUS_PENDING. The card tracking callback runs with
// OsData->SpinLock held (at DISPATCH_LEVEL), from storing the request until it returns.
NTSTATUS SmartcardDeviceControl(PSMARTCARD_EXTENSION SmartcardExtension, PIRP Irp);

// Takes one reference on the remove lock; fails with STATUS_DELETE_PENDING once removal began.
NTSTATUS SmartcardAcquireRemoveLock(PSMARTCARD_EXTENSION SmartcardExtension);

// Gives back one reference taken by SmartcardAcquireRemoveLock.
VOID SmartcardReleaseRemoveLock(PSMARTCARD_EXTENSION SmartcardExtension);

// Refuses further references and waits until every other reference is given back.
VOID SmartcardReleaseRemoveLockAndWait(PSMARTCARD_EXTENSION SmartcardExtension);

// Parses CardCapabilities.ATR into the rest of CardCapabilities; a malformed ATR gives
// STATUS_UNRECOGNIZED_MEDIA. Also resets the T=1 engine for the new card.
NTSTATUS SmartcardUpdateCardCapabilities(PSMARTCARD_EXTENSION SmartcardExtension);

// Builds the next T=1 block of the exchange in SmartcardRequest (appended at BufferLength).
NTSTATUS SmartcardT1Request(PSMARTCARD_EXTENSION SmartcardExtension);

// Checks the card's block in SmartcardReply; STATUS_MORE_PROCESSING_REQUIRED asks for another
// exchange, anything else ends it (on success the response is in the caller's reply buffer).
NTSTATUS SmartcardT1Reply(PSMARTCARD_EXTENSION SmartcardExtension);

// Builds a T=0 command from the caller's APDU into SmartcardRequest.
NTSTATUS SmartcardT0Request(PSMARTCARD_EXTENSION SmartcardExtension);

// Copies a T=0 response from SmartcardReply behind the caller's reply header.
NTSTATUS SmartcardT0Reply(PSMARTCARD_EXTENSION SmartcardExtension);

// Makes a symbolic link for a device name and returns the link's name (caller frees it).
NTSTATUS SmartcardCreateLink(PUNICODE_STRING LinkName, PUNICODE_STRING DeviceName);

// Writes an entry for Object (a device or driver object) into the system event log.
VOID SmartcardLogError(PVOID Object, NTSTATUS ErrorCode, PUNICODE_STRING Insertion, ULONG DumpData);
