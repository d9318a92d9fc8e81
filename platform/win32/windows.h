// The emulated Win32 system: window manager, dialog manager, message boxes, icons, module
// loader, service control manager and the base functions a dialog program uses.
//
// Text. Every A-function takes and returns bytes in the system's ANSI code page, 932
// (Shift-JIS). Nothing here converts them; a front converts for display only.
//
// Geometry. One dialog unit is 2 pixels both ways (dialog base units 8x16 pixels). The terminal
// front draws 8x16 pixels as one character cell, so 4 horizontal or 8 vertical dialog units
// make one cell. The screen is 640x400 pixels (80x25 cells).
//
// Threads. Each thread has its own message queue; a window belongs to the thread that created
// it. SendMessageA calls the window procedure directly and is meant for the owning thread;
// PostMessageA may be called from any thread.
//
// Dialogs and a class library. DialogBoxParamA(instance, MAKEINTRESOURCEA(id), owner, proc,
// param) builds the dialog from the template registered under `id` (win32_resources.h), then
// calls `proc` with WM_INITDIALOG whose lParam is `param`. A class library hooks its C++ dialog
// object this way:
//   1. pass the object pointer as `param`;
//   2. in `proc`, on WM_INITDIALOG, store it with SetWindowLongPtrA(hDlg, DWLP_USER, lParam)
//      (before anything else, since WM_INITDIALOG handlers may send messages to the dialog);
//   3. on every later message, read it back with GetWindowLongPtrA(hDlg, DWLP_USER); messages
//      that arrive before WM_INITDIALOG (WM_SETFONT) find 0 there.
// The dialog procedure returns TRUE when it handled a message; its result then is the return
// value itself for WM_INITDIALOG and WM_QUERYDRAGICON, and the DWLP_MSGRESULT slot for every
// other message. When it returns FALSE the dialog manager does the default processing, which
// DefWindowProcA(hDlg, ...) also performs on demand (without calling the dialog procedure):
// WM_PAINT validates, WM_CLOSE becomes WM_COMMAND IDCANCEL, WM_SYSCOMMAND SC_CLOSE becomes
// WM_CLOSE, DM_GETDEFID reports the default push button. Default processing never ends a
// dialog: IDOK and IDCANCEL end it only when the procedure calls EndDialog.
// WM_INITDIALOG's wParam is the first control with WS_TABSTOP; returning TRUE puts the focus on
// it. A dialog ended from inside WM_INITDIALOG is never shown. While a modal dialog runs, its
// owner (top-level window) is disabled. Dialog keyboard handling (IsDialogMessageA, used by the
// modal loop): Tab / Shift+Tab move the focus among WS_TABSTOP controls; Enter sends the
// command of the focused push button, else of the default push button (BS_DEFPUSHBUTTON), else
// IDOK; Esc sends IDCANCEL; Space presses the focused push button.
//
// Messages. PeekMessageA first lets the front collect pending input (turning it into queued
// messages), then removes at most one message; WM_PAINT is made only when no other message is
// waiting and a window needs painting. GetMessageA waits the same way; with the headless front a
// wait that no input can end raises win32::headless::Stalled instead of hanging.
//
// Settings of the stand-in (environment variables, read at first use; C++ setters in
// win32_settings.h override them):
//   SLOTRW_WIN32_FRONT     "headless" | "terminal". Default: terminal when stdin and stdout are
//                          terminals, else headless.
//   SLOTRW_WIN32_DLLMAP    "name=path[;name=path...]": where a DLL name maps (names compared
//                          without case; a bare name gains ".dll"). Adds to / replaces the
//                          default "winscard.dll=libpcsclite.so.1". For the module named
//                          "winscard.dll", GetProcAddress maps SCardListReadersA,
//                          SCardListReaderGroupsA, SCardGetStatusChangeA, SCardConnectA and
//                          SCardStatusA to the library's own names without the A.
//   SLOTRW_WIN32_OSVERSION "<platform> <major>.<minor>[.<build>]" with platform "NT" or "9x",
//                          e.g. "NT 5.1" (default), "NT 4.0", "NT 5.0", "NT 6.1", "9x 4.10".
//                          A value that does not parse leaves the default.
//   SLOTRW_WIN32_SYSDIR    the string GetSystemDirectoryA returns (any length; default
//                          "C:\WINDOWS\system32").
//   SLOTRW_WIN32_SCARDSVR_INSTALLED  "yes" | "no" | "auto": whether Scardsvr.exe appears in the
//                          system directory. auto (default): when /usr/sbin/pcscd or
//                          /usr/bin/pcscd exists.
//   SLOTRW_WIN32_SCARDSVR  "auto" | "running" | "stopped" | "start-pending" | "stop-pending" |
//                          "paused" | "absent" | "denied": the state QueryServiceStatus reports
//                          for "SCardSvr"; absent: the service cannot be opened; denied: the
//                          service control manager refuses full access. auto (default): running
//                          when pcscd answers on its socket (PCSCLITE_CSOCK_NAME if set, else
//                          /run/pcscd/pcscd.comm), else stopped.
// GetTickCount follows the host's monotonic clock in milliseconds, wrapping at 32 bits; tests
// script it with win32::SetTickSource.
#pragma once

#include "win32_consts.h"
#include "win32_types.h"

extern "C" {

// ---- Messages and the message queue ----

// Calls the window procedure of `hWnd` with the message and returns its result.
LRESULT WINAPI SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// Queues the message for the thread that owns `hWnd` (NULL: the calling thread); FALSE for an
// unknown window.
BOOL WINAPI PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// Queues WM_QUIT with `nExitCode` for the calling thread.
void WINAPI PostQuitMessage(int nExitCode);
// Collects the front's pending input, then looks for one message (of `hWnd` and its children
// when not NULL, within the range when not 0,0); removes it when `wRemoveMsg` has PM_REMOVE.
BOOL WINAPI PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
// Waits for and removes one message; returns 0 for WM_QUIT, -1 for an unknown window filter.
BOOL WINAPI GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
// Queues WM_CHAR after WM_KEYDOWN of a key that types a character; TRUE when it did.
BOOL WINAPI TranslateMessage(const MSG *lpMsg);
// Calls the window procedure of the message's window and returns its result.
LRESULT WINAPI DispatchMessageA(const MSG *lpMsg);
// Applies dialog keyboard handling for `hDlg` to the message; TRUE when the message was for
// the dialog (and has been handled or dispatched).
BOOL WINAPI IsDialogMessageA(HWND hDlg, LPMSG lpMsg);
// Default processing of a message (see the header comment for dialogs).
LRESULT WINAPI DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// Calls a window procedure saved from GetWindowLongPtrA(GWLP_WNDPROC) (subclassing).
LRESULT WINAPI CallWindowProcA(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// Milliseconds since the system started (the stand-in's tick source), wrapping at 32 bits.
DWORD WINAPI GetTickCount(void);
// Sleeps the calling thread for `dwMilliseconds`.
void WINAPI Sleep(DWORD dwMilliseconds);

// ---- Windows ----

// TRUE while `hWnd` names a window that exists.
BOOL WINAPI IsWindow(HWND hWnd);
// Destroys the window and its children (WM_DESTROY, WM_NCDESTROY); FALSE for an unknown window.
BOOL WINAPI DestroyWindow(HWND hWnd);
// Sets the window's text (WM_SETTEXT); for a dialog, its caption.
BOOL WINAPI SetWindowTextA(HWND hWnd, LPCSTR lpString);
// Copies at most `nMaxCount` - 1 bytes of the window's text and a terminating zero; returns the
// bytes copied without the zero (a double-byte character is never split).
int WINAPI GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount);
// Length in bytes of the window's text.
int WINAPI GetWindowTextLengthA(HWND hWnd);
// Enables or disables input to the window; returns TRUE when it was disabled before.
BOOL WINAPI EnableWindow(HWND hWnd, BOOL bEnable);
// TRUE when the window accepts input.
BOOL WINAPI IsWindowEnabled(HWND hWnd);
// TRUE when the window and all its parents are visible.
BOOL WINAPI IsWindowVisible(HWND hWnd);
// TRUE when the (top-level) window is minimised.
BOOL WINAPI IsIconic(HWND hWnd);
// Shows, hides, minimises or restores the window (SW_*); returns TRUE when it was visible.
BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow);
// Sends WM_PAINT at once when the window needs painting.
BOOL WINAPI UpdateWindow(HWND hWnd);
// Marks the window (all of it; `lpRect` is not looked at) as needing to be painted.
BOOL WINAPI InvalidateRect(HWND hWnd, const RECT *lpRect, BOOL bErase);
// The client area in pixels, origin 0,0.
BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect);
// The window's rectangle in screen pixels.
BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect);
// Moves and resizes the window (pixels, relative to the parent's client area).
BOOL WINAPI MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL bRepaint);
// Parent of a child window, owner of a top-level window, else NULL.
HWND WINAPI GetParent(HWND hWnd);
// A related window (GW_CHILD, GW_HWNDNEXT, GW_HWNDPREV, GW_HWNDFIRST, GW_HWNDLAST, GW_OWNER).
HWND WINAPI GetWindow(HWND hWnd, UINT uCmd);
// Gives the keyboard focus to the window (WM_KILLFOCUS / WM_SETFOCUS); returns the old focus.
HWND WINAPI SetFocus(HWND hWnd);
// The window that has the keyboard focus on the calling thread, or NULL.
HWND WINAPI GetFocus(void);
// State of a key as of the message last taken from the queue: bit 15 set while it is down
// (VK_SHIFT and VK_CONTROL are tracked).
SHORT WINAPI GetKeyState(int nVirtKey);
// The active top-level window of the calling thread.
HWND WINAPI GetActiveWindow(void);
// Makes a top-level window the active one; returns the previous one.
HWND WINAPI SetActiveWindow(HWND hWnd);
// Reads a window slot (GWLP_*, GWL_*, or for a dialog DWLP_*).
LONG_PTR WINAPI GetWindowLongPtrA(HWND hWnd, int nIndex);
// Writes a window slot and returns its old value (GWLP_WNDPROC subclasses the window).
LONG_PTR WINAPI SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
// 32-bit forms of the two above, for GWL_STYLE, GWL_EXSTYLE and GWLP_ID.
LONG WINAPI GetWindowLongA(HWND hWnd, int nIndex);
LONG WINAPI SetWindowLongA(HWND hWnd, int nIndex, LONG dwNewLong);
// Window class name ("BUTTON", "EDIT", "STATIC", "COMBOBOX", "#32770" for dialogs).
int WINAPI GetClassNameA(HWND hWnd, LPSTR lpClassName, int nMaxCount);
// With NULL, the program's own handle (resources are looked up in one table whatever instance
// handle is passed); with a name, the module LoadLibraryA loaded under it, or NULL.
HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName);

// ---- Dialogs ----

// Runs the dialog of template `lpTemplateName` modally (see the header comment); returns the
// EndDialog result, or -1 when the template is unknown or the dialog cannot be made.
INT_PTR WINAPI DialogBoxParamA(HINSTANCE hInstance, LPCSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                               LPARAM dwInitParam);
// DialogBoxParamA with an init parameter of 0.
INT_PTR WINAPI DialogBoxA(HINSTANCE hInstance, LPCSTR lpTemplate, HWND hWndParent, DLGPROC lpDialogFunc);
// Marks the modal dialog to end with `nResult` once control returns to its modal loop.
BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult);
// The control of the dialog with the id, or NULL.
HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem);
// The id of a control.
int WINAPI GetDlgCtrlID(HWND hWnd);
// SendMessageA to the control with the id.
LRESULT WINAPI SendDlgItemMessageA(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam);
// SetWindowTextA / GetWindowTextA of the control with the id.
BOOL WINAPI SetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPCSTR lpString);
UINT WINAPI GetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPSTR lpString, int nMaxCount);
// The next (or previous) WS_TABSTOP control after `hCtl` in tab order, wrapping around.
HWND WINAPI GetNextDlgTabItem(HWND hDlg, HWND hCtl, BOOL bPrevious);
// Converts a rectangle from dialog units to pixels.
BOOL WINAPI MapDialogRect(HWND hDlg, LPRECT lpRect);
// Dialog base units in pixels: LOWORD width, HIWORD height.
LONG WINAPI GetDialogBaseUnits(void);

// ---- Message boxes, icons, painting ----

// Shows a modal message box (owner disabled meanwhile) with the caption, the text (lines split at
// "\r\n" or "\n"), the icon and buttons of `uType`; returns the id of the button that ended it.
// Esc and the close box give IDCANCEL, or IDOK when the box has only OK.
int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);
// Beeps (the fronts may flash); always TRUE.
BOOL WINAPI MessageBeep(UINT uType);
// The icon `lpIconName` registered by the program, or a stock icon (IDI_*) with a NULL instance.
HICON WINAPI LoadIconA(HINSTANCE hInstance, LPCSTR lpIconName);
// Draws the icon (32x32) with its top-left corner at x, y of the device context's window.
BOOL WINAPI DrawIcon(HDC hDC, int X, int Y, HICON hIcon);
// Starts painting the window: returns its device context and validates it.
HDC WINAPI BeginPaint(HWND hWnd, LPPAINTSTRUCT lpPaint);
// Ends painting started by BeginPaint.
BOOL WINAPI EndPaint(HWND hWnd, const PAINTSTRUCT *lpPaint);
// A device context for drawing on the window outside WM_PAINT; release with ReleaseDC.
HDC WINAPI GetDC(HWND hWnd);
int WINAPI ReleaseDC(HWND hWnd, HDC hDC);
// The window a device context draws on.
HWND WINAPI WindowFromDC(HDC hDC);
// Sizes of the emulated screen and its elements (SM_*), in pixels.
int WINAPI GetSystemMetrics(int nIndex);

// ---- Module loader ----

// Loads a DLL through the DLL map (see the header comment); NULL with ERROR_MOD_NOT_FOUND when
// the name is not mapped or the library cannot be loaded.
HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName);
// The address of an exported function by name, or NULL with ERROR_PROC_NOT_FOUND.
FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
// Drops one reference to the module; the library is unloaded with the last one.
BOOL WINAPI FreeLibrary(HMODULE hLibModule);

// ---- Service control manager ----

// Opens the local machine's active service database; NULL with ERROR_ACCESS_DENIED when refused.
SC_HANDLE WINAPI OpenSCManagerA(LPCSTR lpMachineName, LPCSTR lpDatabaseName, DWORD dwDesiredAccess);
// Opens a service by name (without case); NULL with ERROR_SERVICE_DOES_NOT_EXIST when unknown.
SC_HANDLE WINAPI OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess);
// Fills the service's current status; FALSE for a handle that is not an open service.
BOOL WINAPI QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus);
// Closes a manager or service handle.
BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject);

// ---- Base functions ----

// Copies the system directory and a zero into the buffer and returns its length; when `uSize`
// is too small nothing is written and the size needed (with the zero) is returned.
UINT WINAPI GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize);
// Finds the first file matching the path (backslashes, * and ? in the last part); the system
// directory is emulated, other paths are looked up on the host with '\' read as '/'. Returns
// INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND when nothing matches.
HANDLE WINAPI FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData);
// The next match of a search; FALSE with ERROR_NO_MORE_FILES at the end.
BOOL WINAPI FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData);
// Ends a search started by FindFirstFileA.
BOOL WINAPI FindClose(HANDLE hFindFile);
// Fills the version record (dwOSVersionInfoSize must be 148) from the configured version.
BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA lpVersionInformation);
// The calling thread's last error code.
DWORD WINAPI GetLastError(void);
// Sets the calling thread's last error code.
void WINAPI SetLastError(DWORD dwErrCode);

// ---- ANSI string helpers ----

// Length of a zero-terminated text (0 for NULL).
int WINAPI lstrlenA(LPCSTR lpString);
// Copies with the zero; returns `lpString1`.
LPSTR WINAPI lstrcpyA(LPSTR lpString1, LPCSTR lpString2);
// Copies at most `iMaxLength` - 1 bytes and a zero.
LPSTR WINAPI lstrcpynA(LPSTR lpString1, LPCSTR lpString2, int iMaxLength);
// Appends `lpString2`; returns `lpString1`.
LPSTR WINAPI lstrcatA(LPSTR lpString1, LPCSTR lpString2);
// Byte-wise comparison: <0, 0, >0.
int WINAPI lstrcmpA(LPCSTR lpString1, LPCSTR lpString2);
// printf-style formatting into a buffer of at most 1024 bytes, as on the home platform.
int WINAPIV wsprintfA(LPSTR lpOut, LPCSTR lpFmt, ...);
// TRUE when the byte starts a double-byte character of code page 932.
BOOL WINAPI IsDBCSLeadByte(BYTE TestChar);
// The character after / before `lpsz` in a code page 932 text.
LPSTR WINAPI CharNextA(LPCSTR lpsz);
LPSTR WINAPI CharPrevA(LPCSTR lpszStart, LPCSTR lpszCurrent);

}  // extern "C"

// Unsuffixed names of the A-functions, as a program built for the ANSI character set sees them.
#define SendMessage SendMessageA
#define PostMessage PostMessageA
#define PeekMessage PeekMessageA
#define GetMessage GetMessageA
#define DispatchMessage DispatchMessageA
#define IsDialogMessage IsDialogMessageA
#define DefWindowProc DefWindowProcA
#define CallWindowProc CallWindowProcA
#define SetWindowText SetWindowTextA
#define GetWindowText GetWindowTextA
#define GetWindowTextLength GetWindowTextLengthA
#define GetWindowLongPtr GetWindowLongPtrA
#define SetWindowLongPtr SetWindowLongPtrA
#define GetWindowLong GetWindowLongA
#define SetWindowLong SetWindowLongA
#define GetClassName GetClassNameA
#define GetModuleHandle GetModuleHandleA
#define DialogBoxParam DialogBoxParamA
#define DialogBox DialogBoxA
#define SendDlgItemMessage SendDlgItemMessageA
#define SetDlgItemText SetDlgItemTextA
#define GetDlgItemText GetDlgItemTextA
#define MessageBox MessageBoxA
#define LoadIcon LoadIconA
#define LoadLibrary LoadLibraryA
#define OpenSCManager OpenSCManagerA
#define OpenService OpenServiceA
#define GetSystemDirectory GetSystemDirectoryA
#define FindFirstFile FindFirstFileA
#define FindNextFile FindNextFileA
#define GetVersionEx GetVersionExA
#define lstrlen lstrlenA
#define lstrcpy lstrcpyA
#define lstrcpyn lstrcpynA
#define lstrcat lstrcatA
#define lstrcmp lstrcmpA
#define wsprintf wsprintfA
