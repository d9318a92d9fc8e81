// Reader listing and the reader selection dialog.
#include <cstring>
#include <string>
#include <vector>

#include "selftest_fixture.h"

namespace selftesttest {
namespace {

// Selection tests share one script shape: a step that snapshots the selection dialog, the test's
// own steps, then a step that reads the main dialog's reader field and cancels. The fields below
// are filled by those steps and read by each test after RunWith returns.
class RwcheckSelection : public SelfTestBench {
protected:
    // Runs the program up to the main dialog, doing `inSelection` while the
    // selection dialog is up; records what the dialog showed.
    void RunWith(std::vector<Step> inSelection)
    {
        // Returns false until the selection dialog is visible, so it waits. It sends no input, so
        // the caller's first step runs from the next input request.
        Then([this] {
            HWND dlg = SelectDialog();
            if (dlg == NULL || !IsWindowVisible(dlg))
                return false;
            HWND combo = GetDlgItem(dlg, IDC_READER_LIST);
            m_items = win32::headless::ComboItems(combo);
            m_field = win32::headless::Text(combo);
            m_focusId = GetDlgCtrlID(GetFocus());
            // False while the main dialog does not exist yet, since MainDialog() then returns
            // NULL.
            m_ownerIsMain = MainDialog() != NULL && GetWindow(dlg, GW_OWNER) == MainDialog();
            return true;
        });
        for (auto& step : inSelection)
            Then(step);
        // Succeeds only once the main dialog is visible, that is, after the selection was taken.
        // Clicking IDCANCEL ends the main dialog so that RunProgram returns.
        Then([this] {
            HWND dlg = MainDialog();
            if (dlg == NULL || !IsWindowVisible(dlg))
                return false;
            m_readerField = win32::headless::Text(GetDlgItem(dlg, IDC_READER));
            return win32::headless::Click(GetDlgItem(dlg, IDCANCEL));
        });
        RunProgram();
        // One snapshot step, the caller's steps and the closing step make size + 2. Fewer means
        // the dialogs ended before the script reached its end.
        EXPECT_EQ(StepsDone(), inSelection.size() + 2) << "the script did not finish";
    }

    // Replaces the combo box's field with `text` (empty: clears it).
    static Step TypeName(std::string text)
    {
        return [text] {
            HWND combo = GetDlgItem(SelectDialog(), IDC_READER_LIST);
            return win32::headless::Type(combo, text, true);
        };
    }
    static Step PressOk()
    {
        return [] { return win32::headless::Click(GetDlgItem(SelectDialog(), IDOK)); };
    }
    // The selection dialog is still up (OK was refused).
    Step ExpectStillOpen()
    {
        // Never waits: it returns true whatever it sees. m_stayedOpen holds whether the selection
        // dialog was visible at the first input request after the preceding step.
        return [this] {
            HWND dlg = SelectDialog();
            m_stayedOpen = dlg != NULL && IsWindowVisible(dlg);
            return true;
        };
    }

    // Combo entries in listing order, and the combo's field text at the time the dialog first
    // showed.
    std::vector<std::string> m_items;
    std::string m_field;
    // Text of the main dialog's IDC_READER control, taken just before it is cancelled.
    std::string m_readerField;
    // Control id that had the focus when the selection dialog first showed.
    int m_focusId = 0;
    bool m_ownerIsMain = false;
    bool m_stayedOpen = false;
};

TEST_F(RwcheckSelection, OneReaderIsStillOfferedAndEnterTakesIt)
{
    UseReaders({"Vornake RW-100 0"});
    // Enter reaches the focused control. Since that is IDOK, the preselected field text is
    // accepted.
    RunWith({[] { return win32::headless::Key(VK_RETURN); }});
    EXPECT_EQ(m_items, (std::vector<std::string>{"Vornake RW-100 0"}));
    EXPECT_EQ(m_field, "Vornake RW-100 0");
    EXPECT_EQ(m_focusId, IDOK);
    // Modal over the application's main window, the still hidden main dialog.
    EXPECT_TRUE(m_ownerIsMain);
    EXPECT_STREQ(g_szReader, "Vornake RW-100 0");
    EXPECT_EQ(m_readerField, "Vornake RW-100 0");
    EXPECT_TRUE(MainDialogWasShown());
}

TEST_F(RwcheckSelection, SeveralReadersKeepListingOrderAndTheFirstIsPreselected)
{
    // Names are given out of alphabetical order, so any sorting would show in m_items.
    UseReaders({"Zeta Reader 1", "Alpha Reader 0", "Mid Reader 2"});
    RunWith({PressOk()});
    EXPECT_EQ(m_items, (std::vector<std::string>{"Zeta Reader 1", "Alpha Reader 0", "Mid Reader 2"}));
    EXPECT_EQ(m_field, "Zeta Reader 1");
    EXPECT_STREQ(g_szReader, "Zeta Reader 1");
    EXPECT_EQ(g_nReaders, 3);
    // calls[1] is the listing call that follows SCardEstablishContext. Its length argument of 5000
    // matches the whole listing buffer used in the last StoreReaderNames case. Its handle must be
    // the context the double returned.
    const auto& calls = winscard_double::calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[1].function, "SCardListReaders");
    EXPECT_TRUE(calls[1].groupsNull);
    EXPECT_EQ(calls[1].arg1, 5000u);
    EXPECT_EQ(calls[1].handle, winscard_double::script().contextValue);
}

TEST_F(RwcheckSelection, ATypedNameIsTakenUnchanged)
{
    UseReaders({"Vornake RW-100 0"});
    // Shift-JIS bytes for a name typed in Japanese: カード (card).
    const std::string typed = "My \x83\x4A\x81\x5B\x83\x68 Reader";
    // Bytes outside ASCII must reach both g_szReader and the main dialog's field as typed.
    RunWith({TypeName(typed), PressOk()});
    EXPECT_EQ(std::string(g_szReader), typed);
    EXPECT_EQ(m_readerField, typed);
}

TEST_F(RwcheckSelection, EmptyFieldWithOkLeavesTheDialogOpen)
{
    UseReaders({"Vornake RW-100 0"});
    // The first OK, with an empty field, is refused. ExpectStillOpen records that, and a second
    // name is then accepted through the same dialog.
    RunWith({TypeName(""), PressOk(), ExpectStillOpen(), TypeName("Second try"), PressOk()});
    EXPECT_TRUE(m_stayedOpen);
    EXPECT_STREQ(g_szReader, "Second try");
}

TEST_F(RwcheckSelection, NameLengthsAtTheEdgeOfTheBuffers)
{
    const std::string longest(99, 'n');
    UseReaders({"Short", longest});
    // A listed name of 99 characters fits an entry; a typed one fits g_szReader.
    RunWith({TypeName(std::string(100, 't')), PressOk(), ExpectStillOpen(), TypeName(longest), PressOk()});
    EXPECT_EQ(m_items, (std::vector<std::string>{"Short", longest}));
    EXPECT_TRUE(m_stayedOpen) << "a typed name of 100 bytes must be refused";
    EXPECT_EQ(std::string(g_szReader), longest);
}

TEST_F(RwcheckSelection, OversizedListingsStayInsideTheTable)
{
    std::vector<std::string> names;
    for (int i = 0; i < 60; ++i)
        names.push_back("Reader " + std::to_string(i));
    // At index 1 its being dropped shows directly: m_items[1] must be "Reader 1". Of 61 names, the
    // 60 that fit remain, and the table keeps the first 50, ending at "Reader 49".
    names.insert(names.begin() + 1, std::string(150, 'x'));  // too long for an entry
    UseReaders(names);
    RunWith({PressOk()});
    ASSERT_EQ(m_items.size(), 50u);
    EXPECT_EQ(m_items.front(), "Reader 0");
    EXPECT_EQ(m_items[1], "Reader 1");
    EXPECT_EQ(m_items.back(), "Reader 49");
    EXPECT_EQ(g_nReaders, 50);
}

TEST(StoreReaderNames, WalksTheMultiStringByItsLength)
{
    struct Case {
        const char* what;
        std::string buffer;
        DWORD length;
        std::vector<std::string> names;
    };
    // Each case gives the raw multi-string, the length the library would report, and the names
    // expected in g_aszReaders. The buffer's real size is passed separately and bounds the walk,
    // as in the case with a length of 4000 over 5 bytes.
    const Case cases[] = {
        {"two names", std::string("A\0B\0\0", 5), 5, {"A", "B"}},
        {"length stops early", std::string("A\0B\0\0", 5), 3, {"A"}},
        {"length of two is empty", std::string("A\0\0", 3), 2, {}},
        {"no final zero within the length", std::string("AB\0CD", 5), 5, {"AB", "CD"}},
        {"length beyond the buffer", std::string("A\0B\0\0", 5), 4000, {"A", "B"}},
        {"empty name ends the list", std::string("A\0\0B\0\0", 6), 6, {"A"}},
        {"one name and no zero at all", "ABC", 3, {"ABC"}},
        {"a name cut by the length", std::string("A\0BCD", 5), 4, {"A", "BC"}},
        {"99 characters and no zero fit an entry", std::string(99, 'n'), 99, {std::string(99, 'n')}},
        {"100 characters and no zero are too long for an entry", std::string(100, 'n'), 100, {}},
        {"the whole listing buffer with no zero", std::string(5000, 'x'), 5000, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset per case so that a case that stores nothing cannot show the previous case's names.
        std::memset(g_aszReaders, 0, sizeof g_aszReaders);
        g_nReaders = 0;
        // Exactly sized, so a read past the end shows under the address sanitizer.
        std::vector<char> buffer(c.buffer.begin(), c.buffer.end());
        StoreReaderNames(buffer.data(), c.length, static_cast<DWORD>(buffer.size()));
        std::vector<std::string> got;
        for (int i = 0; i < g_nReaders; ++i)
            got.emplace_back(g_aszReaders[i]);
        EXPECT_EQ(got, c.names);
    }
}

}  // namespace
}  // namespace selftesttest
