// Within the card operations only: ending the held card-tracking request.
#pragma once

#include "card_ops.h"

// Takes the held request out of OsData->NotificationIrp under the cancel spin lock, clears its
// cancel routine, releases the lock and completes it with count 0 and Status, or with
// STATUS_CANCELLED when CancelWins and the request's cancel flag is set. Nothing held: nothing
// to do. The caller may hold OsData->SpinLock (taken before the cancel spin lock).
VOID SlotCompleteHeldRequest(PSMARTCARD_EXTENSION SmartcardExtension, NTSTATUS Status, BOOLEAN CancelWins);
