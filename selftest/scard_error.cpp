/*
 * Turns a PC/SC result code into display text. It searches a fixed table of codes, each paired
 * with a one-conversion printf format, and falls back to the bare code as eight hex digits. The
 * result is written with snprintf, bounded by kScardErrorNameSize. For example, 0x8010000C gives
 * "SCARD_E_NO_SMARTCARD(0x8010000C)", and an unlisted 0x8010FFFF gives "0x8010FFFF".
 */
#include "scard_error.h"

#include <cstdio>

namespace {

// A result code with a format holding exactly one %X, which receives that same code.
struct ScardErrorName {
    DWORD dwCode;
    const char* pszFormat;
};

// The leading blanks of some names are part of the name as shown to users.
constexpr ScardErrorName kNames[] = {
    {0x00000000, "SCARD_S_SUCCESS(0x%X)"},
    {0x80100001, "SCARD_F_INTERNAL_ERROR(0x%X)"},
    {0x80100002, "SCARD_E_CANCELLED(0x%X)"},
    {0x80100003, "SCARD_E_INVALID_HANDLE(0x%X)"},
    {0x80100004, " SCARD_E_INVALID_PARAMETER(0x%X)"},
    {0x80100005, " SCARD_E_INVALID_TARGET(0x%X)"},
    {0x80100006, " SCARD_E_NO_MEMORY(0x%X)"},
    {0x80100007, "SCARD_F_WAITED_TOO_LONG(0x%X)"},
    {0x80100008, "SCARD_E_INSUFFICIENT_BUFFER(0x%X)"},
    {0x80100009, "SCARD_E_UNKNOWN_READER(0x%X)"},
    {0x8010000A, "SCARD_E_TIMEOUT(0x%X)"},
    {0x8010000B, "SCARD_E_SHARING_VIOLATION(0x%X)"},
    {0x8010000C, "SCARD_E_NO_SMARTCARD(0x%X)"},
    {0x8010000D, "SCARD_E_UNKNOWN_CARD(0x%X)"},
    {0x8010000E, "SCARD_E_CANT_DISPOSE(0x%X)"},
    {0x8010000F, "SCARD_E_PROTO_MISMATCH(0x%X)"},
    {0x80100010, " SCARD_E_NOT_READY(0x%X)"},
    {0x80100011, " SCARD_E_INVALID_VALUE(0x%X)"},
    {0x80100012, "SCARD_E_SYSTEM_CANCELLED(0x%X)"},
    {0x80100013, "SCARD_F_COMM_ERROR(0x%X)"},
    {0x80100014, "SCARD_F_UNKNOWN_ERROR(0x%X)"},
    {0x80100015, "SCARD_E_INVALID_ATR(0x%X)"},
    {0x80100016, " SCARD_E_NOT_TRANSACTED(0x%X)"},
    {0x80100017, "SCARD_E_READER_UNAVAILABLE(0x%X)"},
    {0x80100019, "SCARD_E_PCI_TOO_SMALL(0x%X)"},
    {0x8010001A, "SCARD_E_READER_UNSUPPORTED(0x%X)"},
    {0x8010001B, "SCARD_E_DUPLICATE_READER(0x%X)"},
    {0x8010001C, "SCARD_E_CARD_UNSUPPORTED(0x%X)"},
    {0x8010001D, " SCARD_E_NO_SERVICE(0x%X)"},
    {0x8010001E, "SCARD_E_SERVICE_STOPPED(0x%X)"},
    {0x80100065, "SCARD_W_UNSUPPORTED_CARD(0x%X)"},
    {0x80100066, "SCARD_W_UNRESPONSIVE_CARD(0x%X)"},
    {0x80100067, "SCARD_W_UNPOWERED_CARD(0x%X)"},
    {0x80100068, "SCARD_W_RESET_CARD(0x%X)"},
    {0x80100069, "SCARD_W_REMOVED_CARD(0x%X)"},
};

// Ties the table to its count of 35 entries; code 0x80100018 has no entry and falls back to the
// bare form.
static_assert(sizeof kNames / sizeof kNames[0] == 35);

}  // namespace

void FormatSCardError(char* pszBuffer, LONG lResult)
{
    // A negative LONG such as -2146435071 becomes 0x80100001 here, matching the table's unsigned
    // codes.
    const unsigned int uCode = static_cast<DWORD>(lResult);
    const char* pszFormat = "0x%08X";
    // Linear search; the codes are unique, so the first match is the only one.
    for (const ScardErrorName& name : kNames) {
        if (name.dwCode == uCode) {
            pszFormat = name.pszFormat;
            break;
        }
    }
    // The formats are fixed texts with one conversion; the longest result
    // needs 40 bytes, so the bound only guards against a future mistake.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(pszBuffer, kScardErrorNameSize, pszFormat, uCode);
#pragma GCC diagnostic pop
}
