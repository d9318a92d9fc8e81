// The calling convention of the PC/SC library that stands behind
// "winscard.dll" on this platform. The module loader hands out the library's
// own functions, whose integer types differ from the Win32 ones the program
// uses (LONG and DWORD are `long` and `unsigned long` here), so the forwarding
// routines convert through these declarations. Kept free of Win32 and PC/SC
// headers so it can be checked against <PCSC/winscard.h> in isolation.
#pragma once

namespace pcsclite_abi {

using LONG = long;
using DWORD = unsigned long;
using SCARDCONTEXT = long;
using SCARDHANDLE = long;

constexpr unsigned kMaxAtrSize = 33;

struct SCARD_READERSTATE {
    const char* szReader;
    void* pvUserData;
    DWORD dwCurrentState;
    DWORD dwEventState;
    DWORD cbAtr;
    unsigned char rgbAtr[kMaxAtrSize];
};

using EstablishContextFn = LONG (*)(DWORD, const void*, const void*, SCARDCONTEXT*);
using ReleaseContextFn = LONG (*)(SCARDCONTEXT);
using ListReadersFn = LONG (*)(SCARDCONTEXT, const char*, char*, DWORD*);
using GetStatusChangeFn = LONG (*)(SCARDCONTEXT, DWORD, SCARD_READERSTATE*, DWORD);
using ConnectFn = LONG (*)(SCARDCONTEXT, const char*, DWORD, DWORD, SCARDHANDLE*, DWORD*);
using DisconnectFn = LONG (*)(SCARDHANDLE, DWORD);

}  // namespace pcsclite_abi
