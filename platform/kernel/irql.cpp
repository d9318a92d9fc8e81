// Per-thread IRQL and the record of which driver's code the thread is running.
#include <string>

#include "kernel_internal.h"

namespace {
thread_local KIRQL currentIrql = PASSIVE_LEVEL;
thread_local kernel::CallContext currentContext;
}  // namespace

namespace kernel {

CallContext &CurrentContext() { return currentContext; }

ScopedContext::ScopedContext(PDRIVER_OBJECT driver, PDEVICE_OBJECT device) : saved_(currentContext) {
  currentContext = CallContext{driver, device};
}

ScopedContext::~ScopedContext() { currentContext = saved_; }

void SetIrql(KIRQL irql) {
  const KIRQL old = currentIrql;
  currentIrql = irql;
  // Deferred ticks run only when the IRQL crosses from DISPATCH_LEVEL or above to below it:
  // lowering from 2 to 0 runs them, from 1 to 0 does not.
  if (old >= DISPATCH_LEVEL && irql < DISPATCH_LEVEL) RunDeferredTicks();
}

void CheckIrqlRestored(KIRQL expected, const char *what) {
  if (currentIrql != expected) {
    Violate("IRQL_NOT_RESTORED", std::string(what) + " returned at IRQL " + std::to_string(currentIrql) +
                                     " but was entered at IRQL " + std::to_string(expected));
    // The IRQL is put back to the entry level, so a run under VerifierCapture goes on from a
    // consistent state.
    SetIrql(expected);
  }
}

}  // namespace kernel

KIRQL KeGetCurrentIrql() { return currentIrql; }

VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
  *OldIrql = currentIrql;
  if (NewIrql < currentIrql) {
    kernel::Violate("IRQL_NOT_GREATER_OR_EQUAL", "KeRaiseIrql to " + std::to_string(NewIrql) +
                                                     " from the higher IRQL " + std::to_string(currentIrql));
    // On a refused raise *OldIrql is still filled and the IRQL stays as it was.
    return;
  }
  // Raising assigns directly, not through SetIrql, because a raise never crosses below
  // DISPATCH_LEVEL.
  currentIrql = NewIrql;
}

VOID KeLowerIrql(KIRQL NewIrql) {
  if (NewIrql > currentIrql) {
    kernel::Violate("IRQL_NOT_LESS_OR_EQUAL", "KeLowerIrql to " + std::to_string(NewIrql) + " from the lower IRQL " +
                                                  std::to_string(currentIrql));
    return;
  }
  // Lowering goes through SetIrql so that ticks deferred at DISPATCH_LEVEL run once the thread
  // drops below it.
  kernel::SetIrql(NewIrql);
}

KIRQL KeRaiseIrqlToDpcLevel() {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

VOID KePagedCodeCheck(PCSTR Where) {
  // PASSIVE_LEVEL and APC_LEVEL pass; anything higher is a finding.
  if (currentIrql > APC_LEVEL) {
    kernel::Violate("PAGED_CODE_AT_RAISED_IRQL", std::string("pageable code ") + (Where ? Where : "?") +
                                                     " ran at IRQL " + std::to_string(currentIrql));
  }
}
