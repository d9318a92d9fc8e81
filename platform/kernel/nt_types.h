// Basic kernel data types as driver code spells them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

typedef void VOID, *PVOID;
typedef char CHAR, *PCHAR;
typedef unsigned char UCHAR, *PUCHAR;
typedef short SHORT, *PSHORT;
typedef unsigned short USHORT, *PUSHORT;
typedef int32_t LONG, *PLONG;
typedef uint32_t ULONG, *PULONG;
typedef int64_t LONGLONG, *PLONGLONG;
typedef uint64_t ULONGLONG, *PULONGLONG;
typedef uintptr_t ULONG_PTR, *PULONG_PTR;
typedef intptr_t LONG_PTR;
typedef size_t SIZE_T;
// char16_t so that u"..." literals are counted UTF-16 strings without casts.
typedef char16_t WCHAR, *PWCHAR, *PWSTR;
typedef const char16_t *PCWSTR;
typedef const char *PCSTR;
typedef char *PSTR;
typedef UCHAR BOOLEAN, *PBOOLEAN;
typedef LONG NTSTATUS;
typedef UCHAR KIRQL, *PKIRQL;
typedef ULONG ACCESS_MASK;
typedef ULONG DEVICE_TYPE;
typedef short CSHORT;
typedef char CCHAR;
typedef LONG KPRIORITY;
typedef PVOID HANDLE, *PHANDLE;
typedef ULONG_PTR KAFFINITY;
typedef LONG *PLONG_VOLATILE;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef NULL
#define NULL nullptr
#endif

#define IN
#define OUT
#define OPTIONAL
#define NTAPI
#define DDKAPI
#define UNREFERENCED_PARAMETER(P) ((void)(P))

typedef union _LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  };
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
  struct {
    ULONG LowPart;
    ULONG HighPart;
  };
  ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

typedef struct _GUID {
  ULONG Data1;
  USHORT Data2;
  USHORT Data3;
  UCHAR Data4[8];
} GUID, *PGUID;
typedef const GUID *LPCGUID;

inline bool IsEqualGUID(const GUID &a, const GUID &b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return true;
}

typedef struct _LIST_ENTRY {
  struct _LIST_ENTRY *Flink;
  struct _LIST_ENTRY *Blink;
} LIST_ENTRY, *PLIST_ENTRY;

// IRQL levels the stand-in tracks per thread.
#define PASSIVE_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 31

namespace kernel {
void ClockRefreshTicks();

// The low part of the system time. No clock interrupt keeps the count current here, so reading
// it brings the count up to the clock first: a time check never reads a stale count, and nothing
// has to keep it current while nobody looks (the port accesses between two checks least of all).
class SystemTimeLowPart {
 public:
  ULONG load() const {
    ClockRefreshTicks();
    return value_.load();
  }
  // The clock's own reading, which must not refresh (it is the refresh).
  ULONG LoadAsWritten() const { return value_.load(); }
  void store(ULONG value) { value_.store(value); }

 private:
  std::atomic<ULONG> value_{0};
};
}  // namespace kernel

// A system time the clock writes in the order High2Time, LowPart, High1Time, so a reader that
// sees the two high copies agree has a consistent value (reading LowPart between them may move
// the count on: the copies then disagree and the reader reads again).
typedef struct _KSYSTEM_TIME {
  kernel::SystemTimeLowPart LowPart;
  std::atomic<LONG> High1Time;
  std::atomic<LONG> High2Time;
} KSYSTEM_TIME, *PKSYSTEM_TIME;

// The processor pause hint used in spin loops.
#define YieldProcessor() __builtin_ia32_pause()
