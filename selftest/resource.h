// Resource identifiers of rwcheck.
#pragma once

#define IDD_SELFTEST 102
#define IDR_MAINFRAME 128
#define IDD_READER_SELECT 129
#define IDC_RUN 1000
#define IDC_LOG 1006
// Same value as IDC_LOG; the two controls live in different dialog templates.
#define IDC_READER_LIST 1006
#define IDC_READER 1007
#define IDC_STATIC (-1)
