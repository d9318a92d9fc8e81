#include "reader_select.h"

#include <cstring>

char g_aszReaders[kMaxReaders][kReaderNameSize];
int g_nReaders = 0;
char g_szReader[kReaderNameSize];

void StoreReaderNames(const char* mszReaders, DWORD cchUsed, DWORD cchBuffer)
{
    // The library's length is trusted only as far as the buffer goes.
    if (cchUsed > cchBuffer)
        cchUsed = cchBuffer;
    if (cchUsed <= 2)
        return;
    DWORD dwOffset = 0;
    do {
        const char* pszName = mszReaders + dwOffset;
        const size_t nLen = strnlen(pszName, cchUsed - dwOffset);
        // An empty name is the multi-string's final zero.
        if (nLen == 0)
            break;
        // Entries beyond the table, and names longer than an entry, are left
        // out instead of overrunning g_aszReaders.
        if (nLen < kReaderNameSize && g_nReaders < kMaxReaders) {
            // The terminator is written, not copied: a name may run up to the
            // end of the used length without one.
            std::memcpy(g_aszReaders[g_nReaders], pszName, nLen);
            g_aszReaders[g_nReaders][nLen] = '\0';
            ++g_nReaders;
        }
        dwOffset += static_cast<DWORD>(nLen) + 1;
    } while (cchUsed > dwOffset + 1);
}

INT_PTR SelectReader()
{
    CReaderSelectDlg dlg;
    return dlg.DoModal();
}

CReaderSelectDlg::CReaderSelectDlg(CWnd* pParent) : CDialog(IDD_READER_SELECT, pParent) {}

BOOL CReaderSelectDlg::OnInitDialog()
{
    CDialog::OnInitDialog();

    CWnd* pList = GetDlgItem(IDC_READER_LIST);
    pList->SendMessage(CB_RESETCONTENT, 0, 0);
    for (int i = 0; i < g_nReaders; ++i)
        pList->SendMessage(CB_INSERTSTRING, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(g_aszReaders[i]));
    pList->EnableWindow(TRUE);
    pList->SendMessage(CB_SETITEMDATA, 0, 0);
    pList->SendMessage(CB_SETCURSEL, 0, 0);
    return TRUE;
}

void CReaderSelectDlg::OnOK()
{
    CString strName;
    GetDlgItem(IDC_READER_LIST)->GetWindowText(strName);
    if (strName.IsEmpty())
        return;
    // A typed name that does not fit g_szReader is ignored like an empty one.
    if (strName.GetLength() >= kReaderNameSize)
        return;
    std::memcpy(g_szReader, static_cast<LPCSTR>(strName), strName.GetLength() + 1);
    CDialog::OnOK();
}

void CReaderSelectDlg::OnCancel()
{
    CDialog::OnCancel();
}
