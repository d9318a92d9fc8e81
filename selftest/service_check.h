// Start-up checks of the smart card base components.
#pragma once

#include "windows.h"

// Operating system classes; only "above 10" matters (a service control manager exists).
#define OS_WIN9X 1
#define OS_NT4 11
#define OS_WIN2000 12
#define OS_WINXP 13

// Returns 0 when Scardsvr.exe exists in the system directory, else -1 (also
// when the directory is too long for the file name to be appended).
int CheckServiceFile();

// Returns 0 when the SCardSvr service can be opened and queried and is not
// stopped; -1 when it is stopped or cannot be opened or queried.
int CheckServiceState();

// Returns the class of the running system (OS_* above) from GetVersionExA.
int GetOsClass();

// The class for a reported platform and version: NT 5.1 and later count as
// OS_WINXP, NT 3.x and 4.x as OS_NT4, non-NT platforms as OS_WIN9X.
int OsClassFromVersion(DWORD dwPlatformId, DWORD dwMajor, DWORD dwMinor);
