// Spin locks: one word per lock holding the owner's token; misuse is a verifier finding.
#include <sched.h>

#include <string>

#include "clock.h"
#include "kernel_internal.h"

namespace {

// A nonzero token unique to the calling thread.
ULONG_PTR ThreadToken() {
  thread_local char marker;
  return reinterpret_cast<ULONG_PTR>(&marker);
}

void Spin(PKSPIN_LOCK lock) {
  const ULONG_PTR me = ThreadToken();
  if (__atomic_load_n(lock, __ATOMIC_RELAXED) == me) {
    kernel::Violate("SPIN_LOCK_ACQUIRED_RECURSIVELY", "a thread took a spin lock it already holds (it would deadlock)");
    return;
  }
  for (unsigned spins = 0;; ++spins) {
    ULONG_PTR expected = 0;
    if (__atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
      if (spins > 0) kernel::ClockRefreshTicks();  // time passed while the holder held it
      return;
    }
    // The holder may have been preempted: on a small machine, spinning on would only delay it.
    if (spins < 64) {
      YieldProcessor();
    } else {
      sched_yield();
    }
  }
}

bool Unspin(PKSPIN_LOCK lock) {
  const ULONG_PTR me = ThreadToken();
  ULONG_PTR expected = me;
  if (!__atomic_compare_exchange_n(lock, &expected, 0, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
    kernel::Violate("SPIN_LOCK_NOT_OWNED", expected == 0 ? "released a spin lock that is not held"
                                                         : "released a spin lock that another thread holds");
    return false;
  }
  return true;
}

}  // namespace

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE); }

KIRQL KfAcquireSpinLock(PKSPIN_LOCK SpinLock) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  Spin(SpinLock);
  return old;
}

VOID KfReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
  Unspin(SpinLock);
  KeLowerIrql(NewIrql);
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
  if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
    kernel::Violate("IRQL_NOT_DISPATCH_LEVEL", "KeAcquireSpinLockAtDpcLevel called below DISPATCH_LEVEL");
  }
  Spin(SpinLock);
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) { Unspin(SpinLock); }
