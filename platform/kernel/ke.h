// Executive: dispatcher events and waits, spin locks, IRQL, interlocked operations.
#pragma once

#include "nt_types.h"
#include "nt_status.h"

typedef enum _EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;

typedef enum _KWAIT_REASON { Executive = 0, UserRequest = 6 } KWAIT_REASON;

typedef CCHAR KPROCESSOR_MODE;
typedef enum _MODE { KernelMode = 0, UserMode = 1 } MODE;

// Header shared by the objects a thread can wait on. Only events exist here.
typedef struct _DISPATCHER_HEADER {
  UCHAR Type;  // EVENT_TYPE of an event
  UCHAR Reserved[3];
  LONG SignalState;   // bit 0 while signalled, above it the threads asleep on it; atomic only
  ULONG Initialized;  // set by KeInitializeEvent, so waits on raw memory are caught
} DISPATCHER_HEADER;

typedef struct _KEVENT {
  DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

// A spin lock is one word: 0 when free, an owner token while held.
typedef ULONG_PTR KSPIN_LOCK, *PKSPIN_LOCK;

#define EVENT_INCREMENT 1
#define IO_NO_INCREMENT 0

// Prepares an event of the given kind in the given state.
VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);

// Signals the event and wakes its waiters; returns the previous signal state.
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);

// Makes the event not signalled.
VOID KeClearEvent(PRKEVENT Event);

// Makes the event not signalled; returns the previous signal state.
LONG KeResetEvent(PRKEVENT Event);

// Returns the current signal state of the event without changing it.
LONG KeReadStateEvent(PRKEVENT Event);

// Waits until the event is signalled. Timeout: NULL waits forever, 0 only tests, a negative
// value is relative in 100 ns units, a positive one an absolute system time (KeQuerySystemTime).
// Returns STATUS_SUCCESS or STATUS_TIMEOUT. A synchronization event is reset by the wait.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout);

// Puts the thread to sleep for Interval (relative when negative, in 100 ns units).
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);

// Busy-waits for the given number of microseconds (charged to the clock).
VOID KeStallExecutionProcessor(ULONG MicroSeconds);

// System time in 100 ns units; follows the emulated clock.
VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime);

// IRQL of the calling thread.
KIRQL KeGetCurrentIrql();

// Raises the thread's IRQL to NewIrql (never lower) and returns the previous level in *OldIrql.
VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);

// Lowers the thread's IRQL back to NewIrql (never higher).
VOID KeLowerIrql(KIRQL NewIrql);

// Raises to DISPATCH_LEVEL and returns the previous level.
KIRQL KeRaiseIrqlToDpcLevel();

// Makes a spin lock free.
VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock);

// Raises to DISPATCH_LEVEL and takes the lock; returns the previous IRQL.
KIRQL KfAcquireSpinLock(PKSPIN_LOCK SpinLock);

// Gives the lock back and lowers the IRQL to NewIrql.
VOID KfReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);

// Takes the lock when already at DISPATCH_LEVEL.
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);

// Gives back a lock taken at DISPATCH_LEVEL, leaving the IRQL as it is.
VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);

// Takes the lock, storing the previous IRQL in *OldIrql.
inline VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) { *OldIrql = KfAcquireSpinLock(SpinLock); }

// Gives the lock back and restores the IRQL saved by KeAcquireSpinLock.
inline VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) { KfReleaseSpinLock(SpinLock, NewIrql); }

// Interlocked operations on plain (volatile) words; full barriers, as on the real system.
inline LONG InterlockedExchange(volatile LONG *Target, LONG Value) {
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedIncrement(volatile LONG *Addend) { return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(volatile LONG *Addend) { return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchangeAdd(volatile LONG *Addend, LONG Value) {
  return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(volatile LONG *Destination, LONG Exchange, LONG Comparand) {
  __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return Comparand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile *Target, PVOID Value) {
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile *Destination, PVOID Exchange, PVOID Comparand) {
  __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return Comparand;
}

// Fails the running test (Driver Verifier style) unless the thread is at or below APC_LEVEL.
VOID KePagedCodeCheck(PCSTR Where);
#define PAGED_CODE() KePagedCodeCheck(__func__)
