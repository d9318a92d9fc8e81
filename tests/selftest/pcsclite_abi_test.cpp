// The program's private declarations of the PC/SC library's calling
// convention must match the installed <PCSC/winscard.h>. This file sees only
// that header and pcsclite_abi.h (never the Win32 one).
#include <PCSC/winscard.h>

#include <cstddef>
#include <type_traits>

#include <gtest/gtest.h>

#include "pcsclite_abi.h"

namespace {

namespace abi = pcsclite_abi;

// Checks at compile time and at run time that pcsclite_abi's function pointer types, scalar types
// and reader-state record match the installed pcsc-lite header exactly. Each static_assert
// compares a pointer to the header's function with the private typedef, so any difference in a
// parameter or result type fails the build. The test then compares the record's size, every field
// offset and the ATR buffer length, because the library writes into that record by layout.
static_assert(std::is_same_v<decltype(&::SCardEstablishContext), abi::EstablishContextFn>);
static_assert(std::is_same_v<decltype(&::SCardReleaseContext), abi::ReleaseContextFn>);
static_assert(std::is_same_v<decltype(&::SCardListReaders), abi::ListReadersFn>);
static_assert(std::is_same_v<decltype(&::SCardConnect), abi::ConnectFn>);
static_assert(std::is_same_v<decltype(&::SCardDisconnect), abi::DisconnectFn>);
// The private record is a type of its own, so this signature cannot equal the header's. Each side
// is therefore spelled out here, the scalars are matched just below, and the record is matched by
// layout in the test.
static_assert(
    std::is_same_v<decltype(&::SCardGetStatusChange), LONG (*)(SCARDCONTEXT, DWORD, SCARD_READERSTATE*, DWORD)>);
static_assert(std::is_same_v<abi::GetStatusChangeFn,
                             abi::LONG (*)(abi::SCARDCONTEXT, abi::DWORD, abi::SCARD_READERSTATE*, abi::DWORD)>);
static_assert(std::is_same_v<abi::LONG, LONG> && std::is_same_v<abi::DWORD, DWORD>);
static_assert(std::is_same_v<abi::SCARDCONTEXT, SCARDCONTEXT> && std::is_same_v<abi::SCARDHANDLE, SCARDHANDLE>);

TEST(PcscLiteAbi, ReaderStateRecordHasTheLibrarysLayout)
{
    EXPECT_EQ(sizeof(abi::SCARD_READERSTATE), sizeof(SCARD_READERSTATE));
    EXPECT_EQ(offsetof(abi::SCARD_READERSTATE, szReader), offsetof(SCARD_READERSTATE, szReader));
    EXPECT_EQ(offsetof(abi::SCARD_READERSTATE, pvUserData), offsetof(SCARD_READERSTATE, pvUserData));
    EXPECT_EQ(offsetof(abi::SCARD_READERSTATE, dwCurrentState), offsetof(SCARD_READERSTATE, dwCurrentState));
    EXPECT_EQ(offsetof(abi::SCARD_READERSTATE, dwEventState), offsetof(SCARD_READERSTATE, dwEventState));
    EXPECT_EQ(offsetof(abi::SCARD_READERSTATE, cbAtr), offsetof(SCARD_READERSTATE, cbAtr));
    EXPECT_EQ(offsetof(abi::SCARD_READERSTATE, rgbAtr), offsetof(SCARD_READERSTATE, rgbAtr));
    EXPECT_EQ(abi::kMaxAtrSize, static_cast<unsigned>(MAX_ATR_SIZE));
}

}  // namespace
