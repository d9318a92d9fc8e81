// PC/SC as the program sees it: winscard loaded at run time by name, one
// forwarding routine per entry point, and the program-wide PC/SC handles.
#pragma once

#include "windows.h"

// PC/SC declarations in the Win32 form (the program includes no winscard
// header of its own platform; the library behind it is reached through the
// forwarding routines only).
typedef ULONG_PTR SCARDCONTEXT;
typedef ULONG_PTR SCARDHANDLE;
typedef SCARDCONTEXT* LPSCARDCONTEXT;
typedef SCARDHANDLE* LPSCARDHANDLE;

typedef struct {
    LPCSTR szReader;
    LPVOID pvUserData;
    DWORD dwCurrentState;
    DWORD dwEventState;
    DWORD cbAtr;
    BYTE rgbAtr[36];
} SCARD_READERSTATEA, *LPSCARD_READERSTATEA;

#define SCARD_S_SUCCESS ((LONG)0x00000000)
#define SCARD_E_TIMEOUT ((LONG)0x8010000A)
#define SCARD_E_UNKNOWN_READER ((LONG)0x80100009)
#define SCARD_E_NO_SERVICE ((LONG)0x8010001D)
#define SCARD_E_NO_READERS_AVAILABLE ((LONG)0x8010002E)
#define SCARD_W_UNRESPONSIVE_CARD ((LONG)0x80100066)
#define SCARD_W_REMOVED_CARD ((LONG)0x80100069)

#define SCARD_SCOPE_USER 0
#define SCARD_SHARE_SHARED 2
#define SCARD_PROTOCOL_T0 0x0001
#define SCARD_PROTOCOL_T1 0x0002
#define SCARD_EJECT_CARD 3
#define SCARD_STATE_EMPTY 0x0010
#define SCARD_STATE_PRESENT 0x0020

// What a forwarding routine returns when winscard lacks its entry point.
#define PCSC_ENTRY_MISSING ((LONG)0xFFFFFFFF)

// winscard, loaded once at start-up and never unloaded.
extern HMODULE g_hWinscard;
// The program's one PC/SC context, established at start-up.
extern SCARDCONTEXT g_hContext;
// Handle of the most recent card connection; kept after disconnecting.
extern SCARDHANDLE g_hCard;

// SCardEstablishContext, looked up in winscard at every call.
LONG PcscEstablishContext(DWORD dwScope, LPCVOID pvReserved1, LPCVOID pvReserved2, LPSCARDCONTEXT phContext);
// SCardReleaseContext, looked up in winscard at every call.
LONG PcscReleaseContext(SCARDCONTEXT hContext);
// SCardListReadersA, looked up in winscard at every call.
LONG PcscListReaders(SCARDCONTEXT hContext, LPCSTR mszGroups, LPSTR mszReaders, LPDWORD pcchReaders);
// SCardGetStatusChangeA, looked up in winscard at every call.
LONG PcscGetStatusChange(SCARDCONTEXT hContext, DWORD dwTimeout, LPSCARD_READERSTATEA rgReaderStates, DWORD cReaders);
// SCardConnectA, looked up in winscard at every call.
LONG PcscConnect(SCARDCONTEXT hContext, LPCSTR szReader, DWORD dwShareMode, DWORD dwPreferredProtocols,
                 LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol);
// SCardDisconnect, looked up in winscard at every call.
LONG PcscDisconnect(SCARDHANDLE hCard, DWORD dwDisposition);
