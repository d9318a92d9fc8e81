// The forwarding routines. Each looks its entry point up by name at every
// call (the address is never kept) and converts between the Win32 integer
// widths the program uses and those of the library behind "winscard.dll".
#include "pcsc_binding.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "pcsclite_abi.h"

// While this stays NULL, LookUp finds nothing, so every forwarding routine returns
// PCSC_ENTRY_MISSING without calling into the library.
HMODULE g_hWinscard = NULL;
SCARDCONTEXT g_hContext = 0;
SCARDHANDLE g_hCard = 0;

namespace {

// Gives nullptr in two cases: when winscard is not loaded, and when GetProcAddress finds no entry
// point of that name. Callers treat both cases alike.
template <typename Fn>
Fn LookUp(const char* pszName)
{
    if (g_hWinscard == NULL)
        return nullptr;
    // Through void(*)(): the entry point's real type is Fn, not FARPROC's.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(g_hWinscard, pszName)));
}

// PC/SC results are 32-bit codes; the library hands them out in a wider type.
LONG ToResult(pcsclite_abi::LONG lResult)
{
    // Keeps the low 32 bits by going through DWORD first. For example, a 64-bit long holding
    // 0x8010000A becomes the LONG 0x8010000A, which then compares equal to SCARD_E_TIMEOUT.
    return static_cast<LONG>(static_cast<DWORD>(lResult));
}

// Clamps a library length or state word into a Win32 DWORD.
DWORD ToDword(pcsclite_abi::DWORD dwValue)
{
    // Saturates instead of wrapping. For example, a 64-bit 0x100000005 gives 0xFFFFFFFF, not 5.
    return static_cast<DWORD>(std::min<pcsclite_abi::DWORD>(dwValue, 0xFFFFFFFFu));
}

}  // namespace

LONG PcscEstablishContext(DWORD dwScope, LPCVOID pvReserved1, LPCVOID pvReserved2, LPSCARDCONTEXT phContext)
{
    auto pfn = LookUp<pcsclite_abi::EstablishContextFn>("SCardEstablishContext");
    if (pfn == nullptr)
        return PCSC_ENTRY_MISSING;
    // The library writes through its own wider handle type, so the caller's value goes into a
    // local first and is copied back after the call. A null pointer stays null for the library.
    pcsclite_abi::SCARDCONTEXT hContext = phContext ? static_cast<pcsclite_abi::SCARDCONTEXT>(*phContext) : 0;
    LONG lResult = ToResult(pfn(dwScope, pvReserved1, pvReserved2, phContext ? &hContext : nullptr));
    if (phContext)
        *phContext = static_cast<SCARDCONTEXT>(hContext);
    return lResult;
}

LONG PcscReleaseContext(SCARDCONTEXT hContext)
{
    auto pfn = LookUp<pcsclite_abi::ReleaseContextFn>("SCardReleaseContext");
    if (pfn == nullptr)
        return PCSC_ENTRY_MISSING;
    return ToResult(pfn(static_cast<pcsclite_abi::SCARDCONTEXT>(hContext)));
}

LONG PcscListReaders(SCARDCONTEXT hContext, LPCSTR mszGroups, LPSTR mszReaders, LPDWORD pcchReaders)
{
    auto pfn = LookUp<pcsclite_abi::ListReadersFn>("SCardListReadersA");
    if (pfn == nullptr)
        return PCSC_ENTRY_MISSING;
    // The caller's buffer length goes in through a library-width local. The value the library
    // leaves there comes back through ToDword, whatever the result code.
    pcsclite_abi::DWORD cch = pcchReaders ? *pcchReaders : 0;
    LONG lResult = ToResult(
        pfn(static_cast<pcsclite_abi::SCARDCONTEXT>(hContext), mszGroups, mszReaders, pcchReaders ? &cch : nullptr));
    if (pcchReaders)
        *pcchReaders = ToDword(cch);
    return lResult;
}

LONG PcscGetStatusChange(SCARDCONTEXT hContext, DWORD dwTimeout, LPSCARD_READERSTATEA rgReaderStates, DWORD cReaders)
{
    auto pfn = LookUp<pcsclite_abi::GetStatusChangeFn>("SCardGetStatusChangeA");
    if (pfn == nullptr)
        return PCSC_ENTRY_MISSING;
    // The two record layouts differ in field widths and in ATR array size (36 bytes here,
    // kMaxAtrSize in the library), so each record is translated into a separate array.
    std::vector<pcsclite_abi::SCARD_READERSTATE> states;
    if (rgReaderStates != nullptr) {
        states.resize(cReaders);
        for (DWORD i = 0; i < cReaders; ++i) {
            pcsclite_abi::SCARD_READERSTATE& to = states[i];
            const SCARD_READERSTATEA& from = rgReaderStates[i];
            // Zeroing first leaves the library's ATR bytes past cbAtr, and any padding, at zero.
            std::memset(&to, 0, sizeof to);
            to.szReader = from.szReader;
            to.pvUserData = from.pvUserData;
            to.dwCurrentState = from.dwCurrentState;
            to.dwEventState = from.dwEventState;
            // Clamping keeps the copy inside the 33-byte destination. For example, a caller's
            // cbAtr of 36 copies only 33 bytes.
            to.cbAtr = std::min<DWORD>(from.cbAtr, pcsclite_abi::kMaxAtrSize);
            std::memcpy(to.rgbAtr, from.rgbAtr, to.cbAtr);
        }
    }
    // A null caller array reaches the library as null, with cReaders passed through unchanged.
    LONG lResult = ToResult(pfn(static_cast<pcsclite_abi::SCARDCONTEXT>(hContext), dwTimeout,
                                rgReaderStates ? states.data() : nullptr, cReaders));
    // Only the event state and the ATR go back to the caller. szReader, pvUserData and
    // dwCurrentState keep the caller's own values.
    for (DWORD i = 0; rgReaderStates != nullptr && i < cReaders; ++i) {
        const pcsclite_abi::SCARD_READERSTATE& from = states[i];
        SCARD_READERSTATEA& to = rgReaderStates[i];
        to.dwEventState = ToDword(from.dwEventState);
        // An answer-to-reset longer than either record can hold is cut, not copied past the end.
        to.cbAtr = ToDword(std::min<pcsclite_abi::DWORD>(
            from.cbAtr, std::min<pcsclite_abi::DWORD>(sizeof to.rgbAtr, pcsclite_abi::kMaxAtrSize)));
        std::memcpy(to.rgbAtr, from.rgbAtr, to.cbAtr);
    }
    return lResult;
}

LONG PcscConnect(SCARDCONTEXT hContext, LPCSTR szReader, DWORD dwShareMode, DWORD dwPreferredProtocols,
                 LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol)
{
    auto pfn = LookUp<pcsclite_abi::ConnectFn>("SCardConnectA");
    if (pfn == nullptr)
        return PCSC_ENTRY_MISSING;
    // Both out-values take the caller's values on the way in. They are written back after the call
    // whatever the result code.
    pcsclite_abi::SCARDHANDLE hCard = phCard ? static_cast<pcsclite_abi::SCARDHANDLE>(*phCard) : 0;
    pcsclite_abi::DWORD dwProtocol = pdwActiveProtocol ? *pdwActiveProtocol : 0;
    LONG lResult =
        ToResult(pfn(static_cast<pcsclite_abi::SCARDCONTEXT>(hContext), szReader, dwShareMode, dwPreferredProtocols,
                     phCard ? &hCard : nullptr, pdwActiveProtocol ? &dwProtocol : nullptr));
    if (phCard)
        *phCard = static_cast<SCARDHANDLE>(hCard);
    if (pdwActiveProtocol)
        *pdwActiveProtocol = ToDword(dwProtocol);
    return lResult;
}

LONG PcscDisconnect(SCARDHANDLE hCard, DWORD dwDisposition)
{
    auto pfn = LookUp<pcsclite_abi::DisconnectFn>("SCardDisconnect");
    if (pfn == nullptr)
        return PCSC_ENTRY_MISSING;
    // The handle is converted to the library's signed handle type. The disposition passes through
    // as it is.
    return ToResult(pfn(static_cast<pcsclite_abi::SCARDHANDLE>(hCard), dwDisposition));
}
