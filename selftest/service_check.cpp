#include "service_check.h"

#include <cstring>

namespace {

constexpr DWORD kSystemDirSize = 100;
constexpr char kServiceFile[] = "\\Scardsvr.exe";

}  // namespace

int CheckServiceFile()
{
    char szPath[kSystemDirSize];
    std::memset(szPath, 0, sizeof szPath);
    // A directory that does not fit, or leaves no room for the file name,
    // is refused rather than cut: a shortened path could name another file.
    // A failed call is refused too, instead of looking for the file in the
    // root of the current drive.
    const UINT nDir = GetSystemDirectoryA(szPath, kSystemDirSize);
    if (nDir == 0 || nDir >= kSystemDirSize)
        return -1;
    szPath[kSystemDirSize - 1] = '\0';
    const size_t nLen = std::strlen(szPath);
    if (nLen + sizeof kServiceFile > sizeof szPath)
        return -1;
    std::memcpy(szPath + nLen, kServiceFile, sizeof kServiceFile);

    WIN32_FIND_DATAA fd;
    std::memset(&fd, 0, sizeof fd);
    HANDLE hFind = FindFirstFileA(szPath, &fd);
    if (hFind == INVALID_HANDLE_VALUE)
        return -1;
    FindClose(hFind);
    return 0;
}

int CheckServiceState()
{
    int nResult = -1;
    SC_HANDLE hManager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    if (hManager == NULL)
        return nResult;
    SC_HANDLE hService = OpenServiceA(hManager, "SCardSvr", SERVICE_ALL_ACCESS);
    if (hService != NULL) {
        SERVICE_STATUS status;
        std::memset(&status, 0, sizeof status);
        if (QueryServiceStatus(hService, &status) && status.dwCurrentState != SERVICE_STOPPED)
            nResult = 0;
        CloseServiceHandle(hService);
    }
    CloseServiceHandle(hManager);
    return nResult;
}

int OsClassFromVersion(DWORD dwPlatformId, DWORD dwMajor, DWORD dwMinor)
{
    if (dwPlatformId != VER_PLATFORM_WIN32_NT)
        return OS_WIN9X;
    if (dwMajor == 4 && dwMinor == 0)
        return OS_NT4;
    if (dwMajor == 5 && dwMinor == 0)
        return OS_WIN2000;
    if (dwMajor == 5 && dwMinor == 1)
        return OS_WINXP;
    // Everything after XP has the service control manager as XP does;
    // NT 3.x and the other 4.x releases are grouped with NT 4.0.
    if (dwMajor >= 5)
        return OS_WINXP;
    return OS_NT4;
}

int GetOsClass()
{
    OSVERSIONINFOA vi;
    std::memset(&vi, 0, sizeof vi);
    vi.dwOSVersionInfoSize = 148;
    GetVersionExA(&vi);
    return OsClassFromVersion(vi.dwPlatformId, vi.dwMajorVersion, vi.dwMinorVersion);
}
