// Reader listing and the reader selection dialog.
#pragma once

#include "afxwin.h"
#include "resource.h"

constexpr int kMaxReaders = 50;
constexpr int kReaderNameSize = 100;

// Reader names from the listing, one zero-terminated name per entry.
extern char g_aszReaders[kMaxReaders][kReaderNameSize];
// Number of filled entries of g_aszReaders.
extern int g_nReaders;
// The chosen reader, written once by the selection dialog.
extern char g_szReader[kReaderNameSize];

// Fills g_aszReaders from a PC/SC multi-string of `cchUsed` characters
// (`cchBuffer` is the size of the buffer behind it). Keeps at most
// kMaxReaders names and skips names that do not fit an entry.
void StoreReaderNames(const char* mszReaders, DWORD cchUsed, DWORD cchBuffer);

// Runs the reader selection dialog modally; returns IDOK, IDCANCEL, or -1
// when the dialog cannot be made.
INT_PTR SelectReader();

// The reader selection dialog (template 129): shows the listed readers in
// listing order with the first preselected, and takes the field's text as
// the chosen reader.
class CReaderSelectDlg : public CDialog {
public:
    // Builds the dialog over the application's main window by default.
    explicit CReaderSelectDlg(CWnd* pParent = NULL);

    enum { IDD = IDD_READER_SELECT };

protected:
    // Fills the combo box with the listed readers and preselects the first.
    BOOL OnInitDialog() override;
    // Takes a non-empty name that fits g_szReader and ends with IDOK.
    void OnOK() override;
    // Ends the dialog with IDCANCEL.
    void OnCancel() override;
};
