// T=0 commands as the library shapes them for drivers that send them through their reader.
#include "smclib_private.h"

// Appends the APDU that follows the request's SCARD_IO_REQUEST header to SmartcardRequest, after
// any bytes already there, as a T=0 command. The header's cbPciLength must lie between the header
// size and the whole request length.
NTSTATUS SmartcardT0Request(PSMARTCARD_EXTENSION SmartcardExtension) {
  PSMARTCARD_EXTENSION x = SmartcardExtension;
  if (x == nullptr || x->SmartcardRequest.Buffer == nullptr) return STATUS_INVALID_PARAMETER;
  PIO_REQUEST_DATA io = &x->IoRequest;
  if (io->RequestBuffer == nullptr || io->RequestBufferLength < sizeof(SCARD_IO_REQUEST)) {
    return STATUS_INVALID_PARAMETER;
  }
  SCARD_IO_REQUEST header;
  memcpy(&header, io->RequestBuffer, sizeof(header));
  if (header.cbPciLength < sizeof(SCARD_IO_REQUEST) || header.cbPciLength > io->RequestBufferLength) {
    return STATUS_INVALID_PARAMETER;
  }
  const UCHAR *apdu = io->RequestBuffer + header.cbPciLength;
  ULONG n = io->RequestBufferLength - header.cbPciLength;
  if (n < 4) return STATUS_INVALID_PARAMETER;

  // Case 1 gets P3 = 0; case 4 loses its Le (the card announces its answer with 61xx).
  ULONG send;
  bool addP3 = false;
  // The APDU length picks the case: 4 bytes get P3 = 0 appended, 5 bytes go as they are, and
  // longer ones need n equal to Lc + 5 or Lc + 6. Example: Lc = 3 with n = 9 is case 4, so its
  // final Le byte is dropped and 8 bytes go out.
  if (n == 4) {
    send = 4;
    addP3 = true;
  } else if (n == 5) {
    send = 5;
  } else {
    ULONG lc = apdu[4];
    if (lc == 0 || n < lc + 5 || n > lc + 6) return STATUS_INVALID_PARAMETER;
    send = lc + 5;
  }
  ULONG total = send + (addP3 ? 1 : 0);
  PSMARTCARD_REQUEST out = &x->SmartcardRequest;
  // Checking BufferLength against BufferSize first keeps the subtraction from wrapping.
  if (out->BufferLength > out->BufferSize || out->BufferSize - out->BufferLength < total) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  memcpy(out->Buffer + out->BufferLength, apdu, send);
  if (addP3) out->Buffer[out->BufferLength + 4] = 0;
  out->BufferLength += total;
  return STATUS_SUCCESS;
}

// Builds the caller's reply as the request's header followed by every reply byte, status words
// included. Information gets h + m, e.g. 8 + 2 = 10 for a bare status.
NTSTATUS SmartcardT0Reply(PSMARTCARD_EXTENSION SmartcardExtension) {
  PSMARTCARD_EXTENSION x = SmartcardExtension;
  if (x == nullptr || x->SmartcardReply.Buffer == nullptr) return STATUS_INVALID_PARAMETER;
  PIO_REQUEST_DATA io = &x->IoRequest;
  if (io->RequestBuffer == nullptr || io->RequestBufferLength < sizeof(SCARD_IO_REQUEST)) {
    return STATUS_INVALID_PARAMETER;
  }
  SCARD_IO_REQUEST header;
  memcpy(&header, io->RequestBuffer, sizeof(header));
  ULONG h = header.cbPciLength;
  if (h < sizeof(SCARD_IO_REQUEST) || h > io->RequestBufferLength) return STATUS_INVALID_PARAMETER;
  ULONG m = x->SmartcardReply.BufferLength;
  if (m > x->SmartcardReply.BufferSize) return STATUS_INVALID_PARAMETER;
  if (m < 2) return STATUS_DEVICE_PROTOCOL_ERROR;  // no status words
  if (io->ReplyBuffer == nullptr || io->ReplyBufferLength < h || io->ReplyBufferLength - h < m) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  // memmove keeps the header copy correct even if the two buffers overlap.
  memmove(io->ReplyBuffer, io->RequestBuffer, h);
  memcpy(io->ReplyBuffer + h, x->SmartcardReply.Buffer, m);
  if (io->Information != nullptr) *io->Information = h + m;
  return STATUS_SUCCESS;
}
