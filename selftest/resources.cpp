// The resource script of rwcheck, in C++: what the window system builds the
// dialogs and the icon from. Positions and sizes are dialog units.
#include "resources.h"

#include <string>
#include <vector>

#include "resource.h"
#include "texts.h"
#include "win32_resources.h"
#include "windows.h"

namespace {

win32::DialogTemplate MainDialog()
{
    win32::DialogTemplate t;
    t.id = IDD_SELFTEST;
    t.x = 0;
    t.y = 0;
    t.cx = 243;
    t.cy = 226;
    t.style = DS_MODALFRAME | DS_SETFONT | WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    // An application window, so the dialog has a taskbar button of its own.
    t.exStyle = WS_EX_APPWINDOW;
    t.caption = kTextMainTitle;
    t.pointSize = 9;
    t.fontName = kTextDialogFont;
    t.controls = {
        {"BUTTON", IDC_STATIC, kTextGroup, 7, 7, 228, 196, BS_GROUPBOX, 0},
        {"BUTTON", IDC_RUN, kTextRun, 75, 49, 72, 17, BS_PUSHBUTTON | WS_TABSTOP, 0},
        {"BUTTON", IDCANCEL, kTextExit, 153, 49, 72, 17, BS_PUSHBUTTON | WS_TABSTOP, 0},
        {"STATIC", IDC_STATIC, kTextNotice, 81, 207, 146, 12, SS_RIGHT, 0},
        // No scroll bars and no automatic vertical scrolling: the view follows the caret.
        {"EDIT", IDC_LOG, "", 15, 74, 210, 112, WS_BORDER | WS_TABSTOP | ES_MULTILINE | ES_READONLY | ES_WANTRETURN, 0},
        {"STATIC", IDC_STATIC, kTextReaderLabel, 17, 18, 63, 10, SS_LEFT, 0},
        {"EDIT", IDC_READER, "", 31, 30, 194, 15, WS_TABSTOP | ES_READONLY | ES_AUTOHSCROLL, 0},
    };
    return t;
}

win32::DialogTemplate ReaderSelectDialog()
{
    win32::DialogTemplate t;
    t.id = IDD_READER_SELECT;
    t.x = 0;
    t.y = 0;
    t.cx = 263;
    t.cy = 64;
    // Caption, system menu and modal frame only: the dialog is neither marked
    // visible nor a popup; it is shown by the modal loop over its owner.
    t.style = DS_MODALFRAME | DS_SETFONT | WS_CAPTION | WS_SYSMENU;
    t.caption = kTextSelectTitle;
    t.pointSize = 9;
    t.fontName = kTextDialogFont;
    t.controls = {
        {"BUTTON", IDOK, kTextOk, 68, 43, 57, 14, BS_DEFPUSHBUTTON | WS_TABSTOP, 0},
        {"BUTTON", IDCANCEL, kTextCancel, 133, 43, 57, 14, BS_PUSHBUTTON | WS_TABSTOP, 0},
        {"STATIC", IDC_STATIC, kTextSelectPrompt, 7, 7, 249, 13, SS_LEFT, 0},
        // The height includes the drop-down list.
        {"COMBOBOX", IDC_READER_LIST, "", 7, 21, 249, 75, CBS_DROPDOWN | CBS_SORT | WS_VSCROLL | WS_TABSTOP, 0},
    };
    return t;
}

// A smart card going into a reader, with the reader's power lamp lit.
// One character per pixel: a hexadecimal colour index of the 16-colour
// palette, '.' for transparent.
constexpr const char* kIcon32[] = {
    "................................", ".........00000000000000.........", ".........0EEEEEEEEEEEE0.........",
    ".........0CCCCCCCCCCCC0.........", ".........0CCCCCCCCCCCC0.........", ".........0CC000000CCCC0.........",
    ".........0CC0B3BB0CCCC0.........", ".........0CC033330CCCC0.........", ".........0CC0B3BB0CCCC0.........",
    ".........0CC0B3BB0CCCC0.........", ".........0CC000000CCCC0.........", ".........0CCCCCCCCCCCC0.........",
    ".........0CCCCCCCCCCCC0.........", ".........0CCFFFFFFFFCC0.........", ".........0CCCCCCCCCCCC0.........",
    ".........0CCFFFFFFCCCC0.........", ".000000000000000000000000000000.", ".077777777777777777777777777770.",
    ".078888888888888888888888888880.", ".078888000CCCCCCCCCCCC000888880.", ".078888000000000000000000888880.",
    ".078888888888888888888888888880.", ".078888888888888888888888888880.", ".078777777777777777777777777880.",
    ".078888888888888888888888888880.", ".078877777777788888888822228880.", ".0788777777777888888888AAAA8880.",
    ".078888888888888888888888888880.", ".078888888888888888888888888880.", ".000000000000000000000000000000.",
    "................................", "................................",
};

constexpr const char* kIcon16[] = {
    "....00000000....", "....0CCCCCC0....", "....0CCCCCC0....", "....0CBBBCC0....",
    "....0CB3BCC0....", "....0CBBBCC0....", "....0CCCCCC0....", "....0CCCCCC0....",
    "0000000000000000", "0777777777777770", "08800CCCCCC00880", "0888888888888880",
    "08777778888AAA80", "08777778888AAA80", "0888888888888880", "0000000000000000",
};

template <size_t N>
win32::IconImage IconFromArt(const char* const (&rows)[N])
{
    win32::IconImage image;
    image.width = static_cast<int>(N);
    image.height = static_cast<int>(N);
    for (const char* row : rows) {
        for (const char* p = row; *p != '\0'; ++p) {
            const char c = *p;
            uint8_t index = win32::IconImage::kTransparent;
            if (c >= '0' && c <= '9')
                index = static_cast<uint8_t>(c - '0');
            else if (c >= 'A' && c <= 'F')
                index = static_cast<uint8_t>(c - 'A' + 10);
            image.pixels.push_back(index);
        }
    }
    return image;
}

win32::VersionInfo Version()
{
    win32::VersionInfo v;
    for (int i = 0; i < 4; ++i) {
        v.fileVersion[i] = i == 0 ? 1 : 0;
        v.productVersion[i] = i == 0 ? 1 : 0;
    }
    v.language = 0x0411;
    v.codePage = 1200;
    v.strings = {
        {"CompanyName", "Vornake"},      {"FileDescription", kTextMainTitle}, {"FileVersion", "1, 0, 0, 0"},
        {"InternalName", "rwcheck"},     {"LegalCopyright", kTextNotice},     {"OriginalFilename", "rwcheck.exe"},
        {"ProductName", kTextMainTitle}, {"ProductVersion", "1, 0, 0, 0"},
    };
    return v;
}

struct RegisterAtStartUp {
    RegisterAtStartUp()
    {
        RegisterSelfTestResources();
    }
} registerAtStartUp;

}  // namespace

void RegisterSelfTestResources()
{
    win32::RegisterDialog(MainDialog());
    win32::RegisterDialog(ReaderSelectDialog());
    win32::RegisterIcon({IDR_MAINFRAME, {IconFromArt(kIcon32), IconFromArt(kIcon16)}});
    win32::RegisterVersionInfo(Version());
}
