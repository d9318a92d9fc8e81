// The presence poll: the status register turned into the card state, and the end of the held
// card-tracking request when the card arrives or leaves.
#include "held_request.h"

// Forgets what the card in the slot said of itself.
static VOID SlotForgetCard(PSMARTCARD_EXTENSION SmartcardExtension) {
  SmartcardExtension->CardCapabilities.ATR.Length = 0;
  SmartcardExtension->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_UNDEFINED;
}

// Applies one status register reading; returns TRUE when the card came or went.
static BOOLEAN SlotApplyPresence(PSMARTCARD_EXTENSION SmartcardExtension) {
  PREADER_EXTENSION ReaderExtension = SmartcardExtension->ReaderExtension;
  PULONG State = &SmartcardExtension->ReaderCapabilities.CurrentState;
  ULONG Old = *State;
  UCHAR Status;

  ReaderExtension->LastCardState = Old;
  Status = READ_PORT_UCHAR((PUCHAR)(ULONG_PTR)(ReaderExtension->IoBase + READER_STATUS_REGISTER));

  if (Status == READER_STATUS_UNUSABLE) {
    return FALSE;
  }
  if ((Status & READER_STATUS_CARD_PRESENT) && (Status & READER_STATUS_CARD_UNPOWERED)) {
    *State = SCARD_PRESENT;
    SlotForgetCard(SmartcardExtension);
  } else if (Status & READER_STATUS_CARD_PRESENT) {
    // A powered card stays as it is: only a new card (bit 7) undoes its power-up.
    if (Old <= SCARD_PRESENT) {
      *State = SCARD_PRESENT;
      SlotForgetCard(SmartcardExtension);
    }
  } else {
    *State = SCARD_ABSENT;
    SlotForgetCard(SmartcardExtension);
  }
  return (Old >= SCARD_PRESENT) != (*State >= SCARD_PRESENT);
}

VOID SlotUpdateCardState(PSMARTCARD_EXTENSION SmartcardExtension, BOOLEAN FromTimer) {
  BOOLEAN Changed;
  KIRQL Irql;

  if (SmartcardExtension->OsData == NULL) {
    return;
  }
  Irql = KfAcquireSpinLock(&SmartcardExtension->OsData->SpinLock);
  if (FromTimer == TRUE) {
    Changed = SlotApplyPresence(SmartcardExtension);
  } else {
    if (SmartcardExtension->ReaderCapabilities.CurrentState > SCARD_PRESENT) {
      SmartcardExtension->ReaderCapabilities.CurrentState = SCARD_PRESENT;
    }
    Changed = TRUE;
  }
  // Completed before OsData->SpinLock is let go: no other poll or power form can come between.
  if (Changed) {
    SlotCompleteHeldRequest(SmartcardExtension, STATUS_SUCCESS, TRUE);
  }
  KfReleaseSpinLock(&SmartcardExtension->OsData->SpinLock, Irql);
}

VOID SlotPollTimer(PDEVICE_OBJECT DeviceObject, PVOID Context) {
  UNREFERENCED_PARAMETER(DeviceObject);
  SlotUpdateCardState((PSMARTCARD_EXTENSION)Context, TRUE);
}
