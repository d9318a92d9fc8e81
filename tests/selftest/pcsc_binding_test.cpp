// The forwarding routines between the program and the library behind
// "winscard.dll".
#include <cstring>
#include <string>

#include "selftest_fixture.h"

namespace selftesttest {
namespace {

using winscard_double::script;
using winscard_double::Slot;

// Checks the Pcsc* forwarding wrappers, which call into whatever module the global g_hWinscard
// holds. Against a library that exports none of the entry points, every wrapper returns
// PCSC_ENTRY_MISSING and writes none of its output arguments. Against the scripted double,
// arguments, outputs and result codes pass through unchanged, failure codes included. The last
// test swaps the module in g_hWinscard between calls. Each call then follows the module the global
// holds at that moment, so it looks the entry point up again rather than reusing an earlier
// address.
TEST_F(SelfTestBench, MissingEntryPointsYieldMinusOneAndTouchNothing)
{
    win32::MapDll("winscard.dll", EmptyDoublePath());
    g_hWinscard = LoadLibraryA("winscard.dll");
    ASSERT_NE(g_hWinscard, static_cast<HMODULE>(NULL));

    // Every output starts at a sentinel value, so the checks at the end prove that a missing entry
    // point wrote none of them.
    SCARDCONTEXT hContext = 77;
    SCARDHANDLE hCard = 88;
    DWORD cch = 5;
    DWORD dwProtocol = 99;
    char names[5] = {'x', 'x', 'x', 'x', 'x'};
    SCARD_READERSTATEA state{};
    state.szReader = "r";
    state.dwEventState = 0x1234;
    EXPECT_EQ(PcscEstablishContext(SCARD_SCOPE_USER, NULL, NULL, &hContext), PCSC_ENTRY_MISSING);
    EXPECT_EQ(PcscReleaseContext(hContext), PCSC_ENTRY_MISSING);
    EXPECT_EQ(PcscListReaders(hContext, NULL, names, &cch), PCSC_ENTRY_MISSING);
    EXPECT_EQ(PcscGetStatusChange(hContext, 0, &state, 1), PCSC_ENTRY_MISSING);
    EXPECT_EQ(PcscConnect(hContext, "r", SCARD_SHARE_SHARED, 3, &hCard, &dwProtocol), PCSC_ENTRY_MISSING);
    EXPECT_EQ(PcscDisconnect(hCard, SCARD_EJECT_CARD), PCSC_ENTRY_MISSING);
    // The missing-entry result is -1, which as a DWORD is all ones and so differs from success
    // (zero) and from every 0x801000xx code.
    EXPECT_EQ(static_cast<DWORD>(PCSC_ENTRY_MISSING), 0xFFFFFFFFu);
    EXPECT_EQ(hContext, 77u);
    EXPECT_EQ(hCard, 88u);
    EXPECT_EQ(cch, 5u);
    EXPECT_EQ(dwProtocol, 99u);
    EXPECT_EQ(std::string(names, 5), "xxxxx");
    EXPECT_EQ(state.dwEventState, 0x1234u);
}

TEST_F(SelfTestBench, ForwardingPassesArgumentsAndResultsThrough)
{
    g_hWinscard = LoadLibraryA("winscard.dll");
    ASSERT_NE(g_hWinscard, static_cast<HMODULE>(NULL));

    SCARDCONTEXT hContext = 0;
    ASSERT_EQ(PcscEstablishContext(SCARD_SCOPE_USER, NULL, NULL, &hContext), SCARD_S_SUCCESS);
    EXPECT_EQ(hContext, static_cast<SCARDCONTEXT>(script().contextValue));
    // The double records the scope as arg1, and SCARD_SCOPE_USER is 0; reservedNull confirms the
    // reserved pointer arrived as NULL.
    EXPECT_EQ(winscard_double::calls()[0].arg1, 0u);
    EXPECT_TRUE(winscard_double::calls()[0].reservedNull);

    script().readers = {"One", "Two"};
    char names[5000] = {};
    DWORD cch = sizeof names;
    ASSERT_EQ(PcscListReaders(hContext, NULL, names, &cch), SCARD_S_SUCCESS);
    // Three bytes plus a terminator for each name, and one more terminator closing the list: 4 + 4
    // + 1 = 9 characters.
    EXPECT_EQ(cch, 9u);
    EXPECT_EQ(std::string(names, 9), std::string("One\0Two\0\0", 9));

    SCARD_READERSTATEA state{};
    state.szReader = "Two";
    state.dwCurrentState = SCARD_STATE_EMPTY;
    // The card is not yet present, so a record that already says EMPTY sees no change and the zero
    // timeout runs out.
    EXPECT_EQ(PcscGetStatusChange(hContext, 0, &state, 1), SCARD_E_TIMEOUT);
    script().slot = Slot::Present;
    ASSERT_EQ(PcscGetStatusChange(hContext, 0, &state, 1), SCARD_S_SUCCESS);
    EXPECT_TRUE(state.dwEventState & SCARD_STATE_PRESENT);
    // The double's four-byte ATR is copied back into the caller's record.
    ASSERT_EQ(state.cbAtr, 4u);
    EXPECT_EQ(state.rgbAtr[0], 0x3B);

    SCARDHANDLE hCard = 0;
    DWORD dwProtocol = 0;
    ASSERT_EQ(PcscConnect(hContext, "Two", SCARD_SHARE_SHARED, 3, &hCard, &dwProtocol), SCARD_S_SUCCESS);
    EXPECT_EQ(hCard, static_cast<SCARDHANDLE>(script().cardHandle));
    // The protocol the double picks comes back through dwProtocol.
    EXPECT_EQ(dwProtocol, 1u);
    EXPECT_EQ(PcscDisconnect(hCard, SCARD_EJECT_CARD), SCARD_S_SUCCESS);
    // A failure code keeps its 32-bit pattern.
    EXPECT_EQ(PcscDisconnect(hCard, SCARD_EJECT_CARD), static_cast<LONG>(0x80100003));
    // A scripted connect result comes back as the same code, here the unresponsive-card warning.
    script().connectResult = 0x80100066;
    EXPECT_EQ(PcscConnect(hContext, "Two", SCARD_SHARE_SHARED, 3, &hCard, &dwProtocol), SCARD_W_UNRESPONSIVE_CARD);
    EXPECT_EQ(PcscReleaseContext(hContext), SCARD_S_SUCCESS);
    EXPECT_EQ(PcscGetStatusChange(hContext, 0, &state, 1), static_cast<LONG>(0x80100003))
        << "a released context is refused";
}

TEST_F(SelfTestBench, EntryPointsAreLookedUpAtEveryCall)
{
    win32::MapDll("nocalls.dll", EmptyDoublePath());
    g_hWinscard = LoadLibraryA("winscard.dll");
    HMODULE hEmpty = LoadLibraryA("nocalls.dll");
    ASSERT_NE(hEmpty, static_cast<HMODULE>(NULL));

    SCARDCONTEXT hContext = 0;
    // This call succeeds through the double, so any address cached here would point into the
    // double and would let the calls below succeed.
    ASSERT_EQ(PcscEstablishContext(SCARD_SCOPE_USER, NULL, NULL, &hContext), SCARD_S_SUCCESS);
    // Another module behind the global: no address from the first call is reused.
    HMODULE hWinscard = g_hWinscard;
    g_hWinscard = hEmpty;
    // With the empty module in the global, both calls fail even though the same functions resolved
    // a moment ago.
    EXPECT_EQ(PcscReleaseContext(hContext), PCSC_ENTRY_MISSING);
    EXPECT_EQ(PcscEstablishContext(SCARD_SCOPE_USER, NULL, NULL, &hContext), PCSC_ENTRY_MISSING);
    g_hWinscard = hWinscard;
    // Once the global is restored, the release succeeds, so the context from the first call stayed
    // valid in the double.
    EXPECT_EQ(PcscReleaseContext(hContext), SCARD_S_SUCCESS);
    FreeLibrary(hEmpty);
}

}  // namespace
}  // namespace selftesttest
