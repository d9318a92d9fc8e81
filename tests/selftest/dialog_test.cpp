// The main dialog and the application: layout, icons, painting, closing.
#include <array>
#include <string>

#include "selftest_fixture.h"

namespace selftesttest {
namespace {

// Every test of this fixture starts with AcceptSelection queued as its first step, so the steps a
// test adds with Then act on the main dialog that follows the reader selection.
class RwcheckMainDialog : public SelfTestBench {
protected:
    void SetUp() override
    {
        SelfTestBench::SetUp();
        Then(AcceptSelection());
    }
};

TEST_F(RwcheckMainDialog, ApplicationRunsTheDialogAndReturnsFalse)
{
    bool shownIdle = false;
    Then([&] {
        HWND dlg = MainDialog();
        if (dlg == NULL || !IsWindowVisible(dlg))
            return false;
        // Recorded when the dialog first shows: the run button's idle caption, an empty log and
        // the focus on the run button; Escape then closes the dialog.
        shownIdle = RunCaption() == kTextRun && LogText().empty() && GetDlgCtrlID(GetFocus()) == IDC_RUN;
        return win32::headless::Key(VK_ESCAPE);
    });
    CSelfTestApp app;
    // InitInstance runs the whole program and returns false; the two steps done are the queued
    // selection and the step above.
    EXPECT_FALSE(app.InitInstance());
    EXPECT_EQ(StepsDone(), 2u);
    EXPECT_TRUE(shownIdle);
    EXPECT_EQ(g_bRunning, 0);
}

TEST_F(RwcheckMainDialog, ExitWithoutARunStillCleansUp)
{
    Then(ExitMain());
    RunProgram();
    EXPECT_EQ(m_nModalResult, IDCANCEL);
    // Four calls in all: the third is SCardDisconnect on handle 0 with 3 as its first argument,
    // and the fourth releases the context the double handed out.
    const auto& calls = winscard_double::calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2].function, "SCardDisconnect");
    EXPECT_EQ(calls[2].handle, 0);
    EXPECT_EQ(calls[2].arg1, 3u);
    EXPECT_EQ(calls[3].function, "SCardReleaseContext");
    EXPECT_EQ(calls[3].handle, winscard_double::script().contextValue);
    EXPECT_EQ(g_bAbort, 1);
}

TEST_F(RwcheckMainDialog, EnterInTheReaderFieldEndsWithoutPcscCleanUp)
{
    // Clicking the read-only reader field gives it the focus; Enter there reaches the dialog's
    // default OK, so the dialog ends with IDOK.
    Then([] {
        HWND dlg = MainDialog();
        if (dlg == NULL || !IsWindowVisible(dlg))
            return false;
        return win32::headless::Click(GetDlgItem(dlg, IDC_READER));
    });
    Then([] { return win32::headless::Key(VK_RETURN); });
    RunProgram();
    EXPECT_EQ(m_nModalResult, IDOK);
    // Only the two start-up calls are made: there is no disconnect and no context release after an
    // OK ending.
    EXPECT_EQ(winscard_double::callNames(), (std::vector<std::string>{"SCardEstablishContext", "SCardListReaders"}));
    // The default OK reads the fields back.
    EXPECT_EQ(m_finalReader, "Vornake RW-100 0");
}

TEST_F(RwcheckMainDialog, MinimisedDialogPaintsItsIconCentred)
{
    RECT client{};
    Then([&] {
        HWND dlg = MainDialog();
        if (dlg == NULL || !IsWindowVisible(dlg))
            return false;
        return win32::headless::Minimise(dlg);
    });
    Then([&] {
        HWND dlg = MainDialog();
        if (!IsIconic(dlg) || win32::headless::IconDraws().empty())
            return false;
        // The client rectangle is read while the dialog is still minimised, the state in which the
        // icon was drawn; the centring below is checked against it.
        GetClientRect(dlg, &client);
        return win32::headless::Restore(dlg);
    });
    Then(ExitMain());
    RunProgram();
    // Four steps: the selection, minimise, restore and exit.
    ASSERT_EQ(StepsDone(), 4u);
    const auto& draws = win32::headless::IconDraws();
    ASSERT_FALSE(draws.empty());
    const int cx = GetSystemMetrics(SM_CXICON);
    const int cy = GetSystemMetrics(SM_CYICON);
    // The icon's corner is the rounded-up half of the spare room: a client 100 wide and an icon 32
    // wide give (100 - 32 + 1) / 2 = 34.
    EXPECT_EQ(draws[0].x, (client.right - client.left - cx + 1) / 2);
    EXPECT_EQ(draws[0].y, (client.bottom - client.top - cy + 1) / 2);
    EXPECT_EQ(draws[0].icon, LoadIconA(AfxGetResourceHandle(), MAKEINTRESOURCEA(IDR_MAINFRAME)));
}

TEST_F(RwcheckMainDialog, WindowAndDragIconsAreTheApplicationIcon)
{
    LRESULT dragIcon = 0;
    LRESULT bigIcon = 0;
    LRESULT smallIcon = 0;
    Then([&] {
        HWND dlg = MainDialog();
        if (dlg == NULL || !IsWindowVisible(dlg))
            return false;
        // All three icon queries are made while the dialog is up; their results are compared with
        // the resource icon after the run.
        dragIcon = SendMessageA(dlg, WM_QUERYDRAGICON, 0, 0);
        bigIcon = SendMessageA(dlg, WM_GETICON, ICON_BIG, 0);
        smallIcon = SendMessageA(dlg, WM_GETICON, ICON_SMALL, 0);
        return win32::headless::Key(VK_ESCAPE);
    });
    RunProgram();
    const HICON appIcon = LoadIconA(AfxGetResourceHandle(), MAKEINTRESOURCEA(IDR_MAINFRAME));
    ASSERT_NE(appIcon, static_cast<HICON>(NULL));
    EXPECT_EQ(reinterpret_cast<HICON>(dragIcon), appIcon);
    EXPECT_EQ(reinterpret_cast<HICON>(bigIcon), appIcon);
    EXPECT_EQ(reinterpret_cast<HICON>(smallIcon), appIcon);
}

// One control of a dialog template as the program declares it.
struct Control {
    int id;
    const char* text;
    int x, y, cx, cy;
    const char* className;
    // Compared bit for bit with the template's style, so every style bit the template carries must
    // be listed.
    DWORD style;
};

// The template's controls are exactly `want`, in tab order, with no extended style.
template <size_t N>
void ExpectControls(const win32::DialogTemplate& dialog, const Control (&want)[N])
{
    // Asserted first, so a count mismatch stops the test before indexing past either list; N is
    // the length of the expected array.
    ASSERT_EQ(dialog.controls.size(), N);
    for (size_t i = 0; i < N; ++i) {
        const auto& got = dialog.controls[i];
        // Names the control index in every failure reported inside this iteration.
        SCOPED_TRACE(i);
        EXPECT_EQ(got.id, want[i].id);
        EXPECT_EQ(got.text, want[i].text);
        EXPECT_EQ((std::array<int, 4>{got.x, got.y, got.cx, got.cy}),
                  (std::array<int, 4>{want[i].x, want[i].y, want[i].cx, want[i].cy}));
        EXPECT_EQ(got.className, want[i].className);
        EXPECT_EQ(got.style, want[i].style);
        EXPECT_EQ(got.exStyle, 0u);
    }
}

TEST(RwcheckResources, TemplatesIconAndVersion)
{
    // The resources are registered before any lookup by id.
    RegisterSelfTestResources();
    const win32::DialogTemplate* mainDialog = win32::FindDialogTemplate(IDD_SELFTEST);
    ASSERT_NE(mainDialog, nullptr);
    EXPECT_EQ(mainDialog->caption, kTextMainTitle);
    EXPECT_EQ(mainDialog->cx, 243);
    EXPECT_EQ(mainDialog->cy, 226);
    EXPECT_EQ(mainDialog->fontName, kTextDialogFont);
    EXPECT_EQ(mainDialog->pointSize, 9);
    EXPECT_EQ(mainDialog->x, 0);
    EXPECT_EQ(mainDialog->y, 0);
    EXPECT_EQ(mainDialog->exStyle, static_cast<DWORD>(WS_EX_APPWINDOW));
    EXPECT_EQ(mainDialog->style, static_cast<DWORD>(DS_MODALFRAME | DS_SETFONT | WS_POPUP | WS_VISIBLE | WS_CAPTION |
                                                    WS_SYSMENU | WS_MINIMIZEBOX));
    // Listed in the template's order, which is also the tab order, so reordering either these rows
    // or the template fails the test.
    const Control mainControls[] = {
        {IDC_STATIC, kTextGroup, 7, 7, 228, 196, "BUTTON", BS_GROUPBOX},
        {IDC_RUN, kTextRun, 75, 49, 72, 17, "BUTTON", BS_PUSHBUTTON | WS_TABSTOP},
        {IDCANCEL, kTextExit, 153, 49, 72, 17, "BUTTON", BS_PUSHBUTTON | WS_TABSTOP},
        {IDC_STATIC, kTextNotice, 81, 207, 146, 12, "STATIC", SS_RIGHT},
        // No scroll bars and no automatic vertical scrolling.
        {IDC_LOG, "", 15, 74, 210, 112, "EDIT", WS_BORDER | WS_TABSTOP | ES_MULTILINE | ES_READONLY | ES_WANTRETURN},
        {IDC_STATIC, kTextReaderLabel, 17, 18, 63, 10, "STATIC", SS_LEFT},
        // No border.
        {IDC_READER, "", 31, 30, 194, 15, "EDIT", WS_TABSTOP | ES_READONLY | ES_AUTOHSCROLL},
    };
    ExpectControls(*mainDialog, mainControls);
    // BS_TYPEMASK isolates the button type bits, so a default push button is caught whatever other
    // style bits it has; only BUTTON-class controls count.
    for (const auto& got : mainDialog->controls) {
        // None of the main dialog's push buttons is the default one.
        EXPECT_FALSE((got.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON && got.className == "BUTTON") << got.id;
    }

    const win32::DialogTemplate* selectDialog = win32::FindDialogTemplate(IDD_READER_SELECT);
    ASSERT_NE(selectDialog, nullptr);
    EXPECT_EQ(selectDialog->caption, kTextSelectTitle);
    EXPECT_EQ(selectDialog->cx, 263);
    EXPECT_EQ(selectDialog->cy, 64);
    EXPECT_EQ(selectDialog->fontName, kTextDialogFont);
    EXPECT_EQ(selectDialog->pointSize, 9);
    // Caption, system menu and modal frame; no popup, visible or minimise style.
    EXPECT_EQ(selectDialog->style, static_cast<DWORD>(DS_MODALFRAME | DS_SETFONT | WS_CAPTION | WS_SYSMENU));
    EXPECT_EQ(selectDialog->exStyle, 0u);
    const Control selectControls[] = {
        {IDOK, kTextOk, 68, 43, 57, 14, "BUTTON", BS_DEFPUSHBUTTON | WS_TABSTOP},
        {IDCANCEL, kTextCancel, 133, 43, 57, 14, "BUTTON", BS_PUSHBUTTON | WS_TABSTOP},
        {IDC_STATIC, kTextSelectPrompt, 7, 7, 249, 13, "STATIC", SS_LEFT},
        // The height includes the drop-down list.
        {IDC_READER_LIST, "", 7, 21, 249, 75, "COMBOBOX", CBS_DROPDOWN | CBS_SORT | WS_VSCROLL | WS_TABSTOP},
    };
    ExpectControls(*selectDialog, selectControls);

    const win32::IconResource* icon = win32::FindIconResource(IDR_MAINFRAME);
    ASSERT_NE(icon, nullptr);
    // The icon has two images, the 32-wide one first and the 16-wide one second.
    ASSERT_EQ(icon->images.size(), 2u);
    EXPECT_EQ(icon->images[0].width, 32);
    EXPECT_EQ(icon->images[1].width, 16);
    for (const auto& image : icon->images) {
        // Each image holds one byte per pixel, and no pixel value goes above kTransparent.
        EXPECT_EQ(image.pixels.size(), static_cast<size_t>(image.width * image.height));
        for (uint8_t p : image.pixels)
            EXPECT_LE(p, win32::IconImage::kTransparent);
    }

    const auto version = win32::GetVersionInfo();
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ((std::array<WORD, 4>{version->fileVersion[0], version->fileVersion[1], version->fileVersion[2],
                                   version->fileVersion[3]}),
              (std::array<WORD, 4>{1, 0, 0, 0}));
    EXPECT_EQ(version->productVersion[0], 1);
    EXPECT_EQ(version->language, 0x0411);
    EXPECT_EQ(version->codePage, 1200);
    bool internalName = false;
    // Any one entry with key InternalName and value rwcheck is enough; duplicates and other keys
    // do not matter.
    for (const auto& [key, value] : version->strings)
        internalName = internalName || (key == "InternalName" && value == "rwcheck");
    EXPECT_TRUE(internalName);
}

}  // namespace
}  // namespace selftesttest
