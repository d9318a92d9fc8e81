// Display names of PC/SC result codes.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "scard_error.h"

namespace {

// Checks FormatSCardError, which writes a PC/SC result code's display text into a caller's buffer
// of kScardErrorNameSize bytes. Name zeroes such a buffer, formats into it and returns the text as
// a string. A named code appears as its constant followed by its hex value in parentheses. A code
// without a name appears as 0x and eight upper-case hex digits. The last test sweeps a range of
// codes and checks that each text stays under the length bound and leaves the bytes past the
// buffer untouched.
std::string Name(DWORD code)
{
    char buffer[kScardErrorNameSize];
    std::memset(buffer, 0, sizeof buffer);
    FormatSCardError(buffer, static_cast<LONG>(code));
    return buffer;
}

TEST(FormatSCardError, NamedCodes)
{
    struct Row {
        DWORD code;
        const char* name;
    };
    const Row rows[] = {
        {0x00000000, "SCARD_S_SUCCESS(0x0)"},
        {0x80100001, "SCARD_F_INTERNAL_ERROR(0x80100001)"},
        {0x80100002, "SCARD_E_CANCELLED(0x80100002)"},
        {0x80100003, "SCARD_E_INVALID_HANDLE(0x80100003)"},
        {0x80100004, " SCARD_E_INVALID_PARAMETER(0x80100004)"},
        {0x80100005, " SCARD_E_INVALID_TARGET(0x80100005)"},
        {0x80100006, " SCARD_E_NO_MEMORY(0x80100006)"},
        {0x80100007, "SCARD_F_WAITED_TOO_LONG(0x80100007)"},
        {0x80100008, "SCARD_E_INSUFFICIENT_BUFFER(0x80100008)"},
        {0x80100009, "SCARD_E_UNKNOWN_READER(0x80100009)"},
        {0x8010000A, "SCARD_E_TIMEOUT(0x8010000A)"},
        {0x8010000B, "SCARD_E_SHARING_VIOLATION(0x8010000B)"},
        {0x8010000C, "SCARD_E_NO_SMARTCARD(0x8010000C)"},
        {0x8010000D, "SCARD_E_UNKNOWN_CARD(0x8010000D)"},
        {0x8010000E, "SCARD_E_CANT_DISPOSE(0x8010000E)"},
        {0x8010000F, "SCARD_E_PROTO_MISMATCH(0x8010000F)"},
        {0x80100010, " SCARD_E_NOT_READY(0x80100010)"},
        {0x80100011, " SCARD_E_INVALID_VALUE(0x80100011)"},
        {0x80100012, "SCARD_E_SYSTEM_CANCELLED(0x80100012)"},
        {0x80100013, "SCARD_F_COMM_ERROR(0x80100013)"},
        {0x80100014, "SCARD_F_UNKNOWN_ERROR(0x80100014)"},
        {0x80100015, "SCARD_E_INVALID_ATR(0x80100015)"},
        {0x80100016, " SCARD_E_NOT_TRANSACTED(0x80100016)"},
        {0x80100017, "SCARD_E_READER_UNAVAILABLE(0x80100017)"},
        {0x80100019, "SCARD_E_PCI_TOO_SMALL(0x80100019)"},
        {0x8010001A, "SCARD_E_READER_UNSUPPORTED(0x8010001A)"},
        {0x8010001B, "SCARD_E_DUPLICATE_READER(0x8010001B)"},
        {0x8010001C, "SCARD_E_CARD_UNSUPPORTED(0x8010001C)"},
        {0x8010001D, " SCARD_E_NO_SERVICE(0x8010001D)"},
        {0x8010001E, "SCARD_E_SERVICE_STOPPED(0x8010001E)"},
        {0x80100065, "SCARD_W_UNSUPPORTED_CARD(0x80100065)"},
        {0x80100066, "SCARD_W_UNRESPONSIVE_CARD(0x80100066)"},
        {0x80100067, "SCARD_W_UNPOWERED_CARD(0x80100067)"},
        {0x80100068, "SCARD_W_RESET_CARD(0x80100068)"},
        {0x80100069, "SCARD_W_REMOVED_CARD(0x80100069)"},
    };
    // Pins the table at 35 rows, so a row dropped or added by mistake fails the build.
    static_assert(sizeof rows / sizeof rows[0] == 35);
    for (const Row& row : rows)
        EXPECT_EQ(Name(row.code), row.name) << std::hex << row.code;
}

TEST(FormatSCardError, CodesWithoutANameShowTheirNumber)
{
    struct Row {
        DWORD code;
        const char* name;
    };
    const Row rows[] = {
        {0x80100018, "0x80100018"},                              // the shutdown code has no name of its own
        {0x8010001F, "0x8010001F"}, {0x8010002E, "0x8010002E"},  // no readers available
        {0x80100064, "0x80100064"}, {0x8010006A, "0x8010006A"},
        {0x80100000, "0x80100000"}, {0xFFFFFFFF, "0xFFFFFFFF"},  // a missing entry point
        {0x00000001, "0x00000001"}, {0x7FFFFFFF, "0x7FFFFFFF"},
    };
    // The unnamed codes come from inside the PC/SC range as well as outside it, including -1, the
    // missing-entry result.
    for (const Row& row : rows)
        EXPECT_EQ(Name(row.code), row.name);
}

TEST(FormatSCardError, EveryNameFitsTheCallersBuffer)
{
    // Sweep the whole PC/SC range and its neighbours: the text and its
    // terminator stay inside the 50 bytes and nothing after them is touched.
    for (DWORD code = 0x800FFFF0; code <= 0x80100110; ++code) {
        char buffer[kScardErrorNameSize + 8];
        // The guard bytes past the buffer are filled with 0x5A, while the buffer itself starts
        // zeroed as Name's does.
        std::memset(buffer, 0x5A, sizeof buffer);
        std::memset(buffer, 0, kScardErrorNameSize);
        FormatSCardError(buffer, static_cast<LONG>(code));
        // Under 40 characters, so the text and its terminator fit well inside the buffer.
        ASSERT_LT(std::strlen(buffer), 40u) << std::hex << code;
        for (size_t i = kScardErrorNameSize; i < sizeof buffer; ++i)
            ASSERT_EQ(buffer[i], 0x5A);
    }
    // The insufficient-buffer name is 39 characters, one short of the bound asserted above.
    EXPECT_EQ(Name(0x80100008).size(), 39u);
}

}  // namespace
