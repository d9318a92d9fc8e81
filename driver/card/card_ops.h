// The card operations the smart card library calls back (power, protocol selection, data
// exchange, card tracking) and the presence poll that follows the card in the slot. They speak
// to the reader only through the reader link.
#pragma once

#include "wdm.h"
#include "smclib.h"
#include "reader_link.h"

// Reader status bytes (answer byte 3, SLOT_ANSWER_STATUS) that the card operations judge.
#define SLOT_ANSWER_OK 0x00                // the command was carried out
#define SLOT_ANSWER_CARD_FAULT 0xA8        // the card broke the character protocol
#define SLOT_ANSWER_ATR_NOT_REPEATED 0xAA  // reset done, the reader sent no ATR: reuse the kept one
#define SLOT_ANSWER_NO_CARD 0xAB           // no card in the slot
#define SLOT_ANSWER_CARD_REMOVED 0xAD      // the card left the slot during the command
#define SLOT_ANSWER_CARD_ENDED_EARLY 0xD3  // the card gave SW1 SW2 before the data transfer
#define SLOT_ANSWER_CARD_MUTE 0xD4         // the card did not answer
#define SLOT_ANSWER_NOT_POSSIBLE 0xD6      // card unpowered, wrong protocol or short command

// The longest reset answer that is still short enough to carry no ATR (header and status only,
// or one stray byte more).
#define SLOT_SHORT_RESET_ANSWER 5

// The value T1.IFSD takes after every reset that handed an ATR to the caller.
#define SLOT_T1_IFSD 252

// The shaped T=0 command may fill what the reader command leaves behind its 2-byte header; a
// buffer handed to SlotT0Exchange holds SLOT_BUFFER_SIZE bytes.
#define SLOT_T0_MAX_COMMAND (SLOT_BUFFER_SIZE - 2)

// Byte counts of the pieces of a PPS request and of an answer to the card exchange command.
#define SLOT_PPS_LENGTH 4
#define SLOT_T0_MIN_ANSWER 6  // header, status and at least SW1 SW2

// Status register value that means nothing usable answers behind the port window.
#define READER_STATUS_UNUSABLE 0xFF

// ---- card power (RDF_CARD_POWER) -----------------------------------------------------------

// Cold reset, warm reset or power-down of the card as MinorIoControlCode asks. A reset takes
// the ATR from the reader's answer (or the reader's kept one after status 0xAA), returns it in
// the caller's buffer and lets the library derive the card's capabilities. Any failed reset
// command gives STATUS_IO_TIMEOUT; an ATR with a bad first byte, a short answer without 0xAA
// or an ATR part over 33 bytes gives STATUS_UNRECOGNIZED_MEDIA.
NTSTATUS SlotCardPower(PSMARTCARD_EXTENSION SmartcardExtension);

// Walks the interface bytes of CardCapabilities.ATR and stores in T1.IFSC the first TA_i with
// i of 3 or more, when TD1 announces T=1. Never reads past ATR.Length.
VOID SlotUpdateT1Ifsc(PSMARTCARD_EXTENSION SmartcardExtension);

// ---- protocol selection (RDF_SET_PROTOCOL) -------------------------------------------------

// Chooses T=0 (preferred) or T=1 from MinorIoControlCode and the card's protocols and has the
// reader run a PPS at the default rates; on the reader's 0x00 the card is SCARD_SPECIFIC and the
// protocol is written as 4 bytes into the reply buffer. STATUS_INVALID_DEVICE_REQUEST when
// nothing fits, STATUS_NOT_SUPPORTED when the PPS is refused, STATUS_BUFFER_TOO_SMALL (after the
// selection) when the reply buffer holds fewer than 4 bytes.
NTSTATUS SlotSetProtocol(PSMARTCARD_EXTENSION SmartcardExtension);

// ---- data exchange (RDF_TRANSMIT) ----------------------------------------------------------

// Carries one APDU by the selected protocol: T=0 through the reader's card exchange command,
// T=1 by handing the library's blocks to the card unchanged (NAD 0, card timing). A request
// shorter than its 8-byte header is refused with STATUS_INVALID_PARAMETER before any field is
// read.
NTSTATUS SlotTransmit(PSMARTCARD_EXTENSION SmartcardExtension);

// Shapes the request's APDU for T=0 (case 1 gains P3 = 0, case 4 loses Le), exchanges it and
// leaves the card's response in SmartcardReply. A malformed APDU gives STATUS_PORT_ALREADY_SET.
NTSTATUS SlotT0Transmit(PSMARTCARD_EXTENSION SmartcardExtension);

// Sends the *CommandLength shaped bytes at CommandBytes (a SLOT_BUFFER_SIZE-byte buffer) with
// the card exchange command and maps the reader's status byte; on return the buffer holds the
// card's response and *CommandLength its length (0 with no usable answer, STATUS_IO_TIMEOUT).
NTSTATUS SlotT0Exchange(PSMARTCARD_EXTENSION SmartcardExtension, PUCHAR CommandBytes, PULONG CommandLength);

// ---- card presence (RDF_CARD_TRACKING, the poll, the held request) -------------------------

// Makes the card-tracking request the library holds in OsData->NotificationIrp cancellable.
// Returns STATUS_PENDING; a request already gone is left alone, one already cancelled is
// completed at once with STATUS_CANCELLED.
NTSTATUS SlotCardTracking(PSMARTCARD_EXTENSION SmartcardExtension);

// The I/O timer routine: one presence poll. Context is the reader's DEVICE_EXTENSION, headed by
// its SMARTCARD_EXTENSION.
VOID SlotPollTimer(PDEVICE_OBJECT DeviceObject, PVOID Context);

// FromTimer TRUE: reads the status register and sets CurrentState by the presence rules,
// completing a held request when the card arrived or left, or when a powered card was replaced
// between two polls (bit 7 with the card above SCARD_PRESENT). Any other value (the power form):
// lowers a powered card to SCARD_PRESENT and completes a held request in any case. Holds
// OsData->SpinLock throughout, and takes the cancel spin lock only inside it.
VOID SlotUpdateCardState(PSMARTCARD_EXTENSION SmartcardExtension, BOOLEAN FromTimer);

// The cancel routine of the held request, entered with the cancel spin lock held: takes the
// request out, releases the lock at the request's CancelIrql and completes it with
// STATUS_CANCELLED. Cleanup calls it the same way through SlotCleanupNotification.
NTSTATUS SlotCancelNotification(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Cleanup of a handle: a held request is completed with STATUS_CANCELLED, whichever handle it
// came through. DeviceObject is the reader's device, whose extension heads with the
// SMARTCARD_EXTENSION.
VOID SlotCleanupNotification(PDEVICE_OBJECT DeviceObject);

// Removal of the device: a held request is completed with STATUS_SUCCESS. Does nothing when the
// library was never initialised (no OsData).
VOID SlotRemoveNotification(PSMARTCARD_EXTENSION SmartcardExtension);
