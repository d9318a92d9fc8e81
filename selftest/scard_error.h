// Display names of PC/SC result codes.
#pragma once

#include "windows.h"

// Size of the buffer every caller hands to FormatSCardError.
constexpr int kScardErrorNameSize = 50;

// Writes the display name of the PC/SC result code `lResult` into
// `pszBuffer` (kScardErrorNameSize bytes): the constant's name with the code
// in hexadecimal, or the bare code as 0x%08X when the code has no name.
void FormatSCardError(char* pszBuffer, LONG lResult);
