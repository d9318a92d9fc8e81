// Kernel tick count and time increment.
#pragma once

#include "nt_types.h"

// Tick count of the system, 10 ms per tick, kept current by the clock provider.
extern KSYSTEM_TIME KeTickCount;

// Length of one clock tick in 100 ns units (100000: 10 ms).
ULONG KeQueryTimeIncrement();

// Reads KeTickCount consistently into *TickCount.
VOID KeQueryTickCount(PLARGE_INTEGER TickCount);
