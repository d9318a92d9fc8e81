// Command ids that the class library reserves for its standard commands.
#pragma once

#define ID_HELP 0xE146
#define ID_HELP_INDEX 0xE142
#define ID_HELP_FINDER 0xE143
#define ID_APP_ABOUT 0xE140
#define ID_APP_EXIT 0xE141

// The first id of the system commands; commands from here on are never routed to the
// application object.
#define AFX_IDM_FIRST_SYSCOMMAND 0xF000
