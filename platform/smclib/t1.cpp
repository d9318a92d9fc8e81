// The T=1 block protocol of ISO/IEC 7816-3, interface device side: the request's APDU goes out
// in I-blocks chained to the card's IFSC, the card's answer comes back in I-blocks chained to
// IFSD, and R- and S-blocks acknowledge, extend waiting times, renegotiate sizes, abort and
// recover. The driver carries the blocks; this file decides every block.
#include "smclib_private.h"

namespace {

enum T1State : UCHAR {
  kIdle = 0,   // no exchange in progress
  kIfs,        // S(IFS request) sent, awaiting its response
  kSending,    // an I-block of the APDU is in flight
  kReceiving,  // the card's answer is coming in
  kResynch,    // S(RESYNCH request) sent
  kAborted,    // the card aborted; S(ABORT response) sent
};

enum SentKind : UCHAR { kSentI = 0, kSentR, kSentSRequest, kSentSResponse };

enum ErrorKind : UCHAR { kErrNone = 0, kErrNoReply, kErrEdc, kErrOther };

enum SType : UCHAR { kSResynch = 0, kSIfs = 1, kSAbort = 2, kSWtx = 3 };

// Repetitions of one block before the link is resynchronised, and resynchronisations before the
// exchange is given up.
constexpr UCHAR kMaxRetries = 3;
constexpr UCHAR kMaxResynch = 3;
// A bound on the blocks one exchange may take, so that a card that keeps chaining or keeps
// asking for more time cannot hold the reader for ever.
constexpr ULONG kMaxBlocks = 10000;

constexpr ULONG kHeaderSize = sizeof(SCARD_IO_REQUEST);

PT1_DATA T1(PSMARTCARD_EXTENSION x) { return &x->T1; }

ULONG EdcLength(PSMARTCARD_EXTENSION x) { return x->CardCapabilities.T1.EDC == T1_CRC ? 2 : 1; }

ULONG IfscNow(PSMARTCARD_EXTENSION x) {
  UCHAR v = x->T1.IFSC;
  if (v == 0) return 32;
  return v > 254 ? 254 : v;
}

UCHAR IfsdNow(PSMARTCARD_EXTENSION x) {
  UCHAR v = x->T1.IFSD;
  if (v == 0) {
    ULONG m = x->ReaderCapabilities.MaxIFSD;
    return m == 0 ? 32 : (UCHAR)(m > 254 ? 254 : m);
  }
  return v > 254 ? 254 : v;
}

// The APDU bytes behind the header of the request in flight.
ULONG ApduLength(PSMARTCARD_EXTENSION x) { return x->IoRequest.RequestBufferLength - x->T1.HeaderLength; }

void PrepareI(PSMARTCARD_EXTENSION x) {
  PT1_DATA t = T1(x);
  ULONG remaining = ApduLength(x) - t->BytesSent;
  ULONG chunk = remaining < IfscNow(x) ? remaining : IfscNow(x);
  t->ChunkLength = chunk;
  t->ChunkMore = (t->BytesSent + chunk < ApduLength(x)) ? TRUE : FALSE;
  t->NextPcb = (UCHAR)((t->SSN << 6) | (t->ChunkMore ? 0x20 : 0x00));
  t->NextLen = (UCHAR)chunk;
  memcpy(t->NextInf, x->IoRequest.RequestBuffer + t->HeaderLength + t->BytesSent, chunk);
  t->SentKind = kSentI;
}

void PrepareR(PSMARTCARD_EXTENSION x, UCHAR Error) {
  PT1_DATA t = T1(x);
  t->NextPcb = (UCHAR)(0x80 | (t->RSN << 4) | Error);
  t->NextLen = 0;
  t->SentKind = kSentR;
}

void PrepareS(PSMARTCARD_EXTENSION x, SType Type, bool Response, const UCHAR *Inf, UCHAR Len) {
  PT1_DATA t = T1(x);
  t->NextPcb = (UCHAR)(0xC0 | (Response ? 0x20 : 0x00) | Type);
  t->NextLen = Len;
  if (Len) memcpy(t->NextInf, Inf, Len);
  t->SentKind = Response ? kSentSResponse : kSentSRequest;
}

void PrepareIfsRequest(PSMARTCARD_EXTENSION x) {
  UCHAR ifsd = IfsdNow(x);
  PrepareS(x, kSIfs, false, &ifsd, 1);
}

// Opens or reopens the command: the card first learns our IFSD once per reset, then the
// command's first I-block goes out.
void SendFirstBlock(PSMARTCARD_EXTENSION x) {
  PT1_DATA t = T1(x);
  if (!t->IfsNegotiated) {
    t->State = kIfs;
    PrepareIfsRequest(x);
  } else {
    t->State = kSending;
    PrepareI(x);
  }
}

NTSTATUS Finish(PSMARTCARD_EXTENSION x, NTSTATUS Status) {
  PT1_DATA t = T1(x);
  t->State = kIdle;
  t->Wtx = 0;
  if (NT_SUCCESS(Status) && x->IoRequest.Information != nullptr) {
    *x->IoRequest.Information = t->HeaderLength + t->BytesReceived;
  }
  return Status;
}

NTSTATUS Resynch(PSMARTCARD_EXTENSION x) {
  PT1_DATA t = T1(x);
  if (++t->ResynchCount > kMaxResynch) {
    return Finish(x, t->LastError == kErrNoReply ? STATUS_IO_TIMEOUT : STATUS_DEVICE_PROTOCOL_ERROR);
  }
  t->State = kResynch;
  t->ErrorCount = 0;
  PrepareS(x, kSResynch, false, nullptr, 0);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// A reply that was missing, damaged or out of place: ask again, up to the retry limit.
NTSTATUS OnError(PSMARTCARD_EXTENSION x, ErrorKind Kind) {
  PT1_DATA t = T1(x);
  t->LastError = Kind;
  if (t->State == kResynch) return Resynch(x);
  if (++t->ErrorCount > kMaxRetries) return Resynch(x);
  if (t->State == kIfs) {
    PrepareIfsRequest(x);
  } else {
    PrepareR(x, Kind == kErrEdc ? 1 : 2);
  }
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS OnIBlock(PSMARTCARD_EXTENSION x, UCHAR Pcb, const UCHAR *Inf, UCHAR Len) {
  PT1_DATA t = T1(x);
  if (t->State == kSending) {
    // The card may answer only once the last block of our chain is in.
    if (t->ChunkMore) return OnError(x, kErrOther);
    t->SSN ^= 1;
    t->BytesSent += t->ChunkLength;
    t->State = kReceiving;
  }
  if (t->State != kReceiving) return OnError(x, kErrOther);
  if (((Pcb >> 6) & 1) != t->RSN) return OnError(x, kErrOther);

  ULONG room = x->IoRequest.ReplyBufferLength - t->HeaderLength - t->BytesReceived;
  ULONG take = Len < room ? Len : room;
  if (take < Len) t->Overflow = TRUE;
  memcpy(x->IoRequest.ReplyBuffer + t->HeaderLength + t->BytesReceived, Inf, take);
  t->BytesReceived += take;
  t->RSN ^= 1;
  t->ErrorCount = 0;
  if (Pcb & 0x20) {
    PrepareR(x, 0);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  return Finish(x, t->Overflow ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS);
}

NTSTATUS OnRBlock(PSMARTCARD_EXTENSION x, UCHAR Pcb) {
  PT1_DATA t = T1(x);
  UCHAR nr = (Pcb >> 4) & 1;
  if (t->State == kSending) {
    if (nr != t->SSN && t->ChunkMore) {
      // Our chained block is acknowledged: on to the next piece.
      t->SSN ^= 1;
      t->BytesSent += t->ChunkLength;
      t->ErrorCount = 0;
      PrepareI(x);
      return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (nr == t->SSN) {
      // The card asks for the block in flight again.
      t->LastError = kErrOther;
      if (++t->ErrorCount > kMaxRetries) return Resynch(x);
      PrepareI(x);
      return STATUS_MORE_PROCESSING_REQUIRED;
    }
    return OnError(x, kErrOther);
  }
  if (t->State == kReceiving) {
    // The card did not get our last acknowledgement: send it again.
    t->LastError = kErrOther;
    if (++t->ErrorCount > kMaxRetries) return Resynch(x);
    if (t->SentKind != kSentR) PrepareR(x, 0);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  return OnError(x, kErrOther);
}

NTSTATUS OnSBlock(PSMARTCARD_EXTENSION x, UCHAR Pcb, const UCHAR *Inf, UCHAR Len) {
  PT1_DATA t = T1(x);
  UCHAR type = Pcb & 0x1F;
  bool response = (Pcb & 0x20) != 0;
  if (!response) {
    switch (type) {
      case kSWtx:
        if (Len != 1) return OnError(x, kErrOther);
        t->Wtx = Inf[0] ? Inf[0] : 1;
        PrepareS(x, kSWtx, true, Inf, 1);
        return STATUS_MORE_PROCESSING_REQUIRED;
      case kSIfs:
        if (Len != 1 || Inf[0] == 0 || Inf[0] == 255) return OnError(x, kErrOther);
        t->IFSC = Inf[0];
        PrepareS(x, kSIfs, true, Inf, 1);
        return STATUS_MORE_PROCESSING_REQUIRED;
      case kSAbort:
        if (Len != 0) return OnError(x, kErrOther);
        t->State = kAborted;
        PrepareS(x, kSAbort, true, nullptr, 0);
        return STATUS_MORE_PROCESSING_REQUIRED;
      default: return OnError(x, kErrOther);
    }
  }
  if (type == kSIfs && t->State == kIfs) {
    if (Len != 1 || Inf[0] != IfsdNow(x)) return OnError(x, kErrOther);
    t->IfsNegotiated = TRUE;
    t->ErrorCount = 0;
    t->State = kSending;
    PrepareI(x);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  if (type == kSResynch && t->State == kResynch) {
    if (Len != 0) return OnError(x, kErrOther);
    // Both sides start counting again and fall back to the sizes in force after the answer to
    // reset: the card's IFSC from its ATR, and an IFSD of 32 on the card's side, so ours is
    // offered again before the command is sent again from its first byte.
    t->SSN = 0;
    t->RSN = 0;
    t->IFSC = x->CardCapabilities.T1.IFSC != 0 ? x->CardCapabilities.T1.IFSC : 32;
    t->IfsNegotiated = FALSE;
    t->ErrorCount = 0;
    t->BytesSent = 0;
    t->BytesReceived = 0;
    t->Overflow = FALSE;
    SendFirstBlock(x);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  return OnError(x, kErrOther);
}

NTSTATUS StartExchange(PSMARTCARD_EXTENSION x) {
  PT1_DATA t = T1(x);
  PIO_REQUEST_DATA io = &x->IoRequest;
  if (io->RequestBuffer == nullptr || io->RequestBufferLength < kHeaderSize) {
    return STATUS_INVALID_PARAMETER;
  }
  SCARD_IO_REQUEST header;
  memcpy(&header, io->RequestBuffer, sizeof(header));
  if (header.cbPciLength < kHeaderSize || header.cbPciLength >= io->RequestBufferLength) {
    return STATUS_INVALID_PARAMETER;  // no header, or no APDU behind it
  }
  if (io->ReplyBuffer == nullptr || io->ReplyBufferLength < header.cbPciLength) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  memmove(io->ReplyBuffer, io->RequestBuffer, header.cbPciLength);
  t->HeaderLength = header.cbPciLength;
  t->BytesSent = 0;
  t->BytesReceived = 0;
  t->Overflow = FALSE;
  t->ErrorCount = 0;
  t->ResynchCount = 0;
  t->BlockCount = 0;
  t->LastError = kErrNone;
  t->Wtx = 0;
  SendFirstBlock(x);
  return STATUS_SUCCESS;
}

}  // namespace

VOID SmclibT1Reset(PSMARTCARD_EXTENSION SmartcardExtension) {
  PT1_DATA t = &SmartcardExtension->T1;
  t->SSN = 0;
  t->RSN = 0;
  t->State = kIdle;
  t->Wtx = 0;
  t->IfsNegotiated = FALSE;
  t->ErrorCount = 0;
  t->ResynchCount = 0;
}

NTSTATUS SmartcardT1Request(PSMARTCARD_EXTENSION SmartcardExtension) {
  PSMARTCARD_EXTENSION x = SmartcardExtension;
  if (x == nullptr || x->SmartcardRequest.Buffer == nullptr) return STATUS_INVALID_PARAMETER;
  PT1_DATA t = T1(x);
  if (t->State == kIdle) {
    NTSTATUS status = StartExchange(x);
    if (!NT_SUCCESS(status)) return status;
  }
  PSMARTCARD_REQUEST out = &x->SmartcardRequest;
  ULONG need = 3 + t->NextLen + EdcLength(x);
  if (out->BufferLength > out->BufferSize || out->BufferSize - out->BufferLength < need) {
    return Finish(x, STATUS_BUFFER_TOO_SMALL);
  }
  PUCHAR b = out->Buffer + out->BufferLength;
  b[0] = t->NAD;
  b[1] = t->NextPcb;
  b[2] = t->NextLen;
  memcpy(b + 3, t->NextInf, t->NextLen);
  ULONG body = 3 + t->NextLen;
  if (EdcLength(x) == 2) {
    USHORT crc = SmclibCrc(b, body);
    b[body] = (UCHAR)(crc >> 8);
    b[body + 1] = (UCHAR)crc;
  } else {
    b[body] = SmclibLrc(b, body);
  }
  out->BufferLength += need;
  return STATUS_SUCCESS;
}

NTSTATUS SmartcardT1Reply(PSMARTCARD_EXTENSION SmartcardExtension) {
  PSMARTCARD_EXTENSION x = SmartcardExtension;
  if (x == nullptr) return STATUS_INVALID_PARAMETER;
  PT1_DATA t = T1(x);
  if (t->State == kIdle) return STATUS_INVALID_DEVICE_STATE;
  t->Wtx = 0;  // an extension covers one wait only
  if (++t->BlockCount > kMaxBlocks) return Finish(x, STATUS_DEVICE_PROTOCOL_ERROR);
  if (t->State == kAborted) return Finish(x, STATUS_DEVICE_PROTOCOL_ERROR);

  PSMARTCARD_REPLY in = &x->SmartcardReply;
  const UCHAR *b = in->Buffer;
  ULONG n = in->BufferLength;
  if (b == nullptr || n == 0) return OnError(x, kErrNoReply);
  if (n > in->BufferSize) return OnError(x, kErrOther);
  ULONG edc = EdcLength(x);
  if (n < 3 + edc) return OnError(x, kErrOther);
  UCHAR len = b[2];
  if (len == 255 || n != 3 + (ULONG)len + edc) return OnError(x, kErrOther);
  if (edc == 2) {
    USHORT crc = SmclibCrc(b, n - 2);
    if (b[n - 2] != (UCHAR)(crc >> 8) || b[n - 1] != (UCHAR)crc) return OnError(x, kErrEdc);
  } else if (SmclibLrc(b, n) != 0) {
    return OnError(x, kErrEdc);
  }
  // The card answers with source and destination addresses swapped.
  UCHAR expectNad = (UCHAR)(((t->NAD >> 4) & 0x07) | ((t->NAD & 0x07) << 4));
  if ((b[0] & 0x77) != expectNad) return OnError(x, kErrOther);

  UCHAR pcb = b[1];
  const UCHAR *inf = b + 3;
  if ((pcb & 0x80) == 0) {
    if (len > IfsdNow(x)) return OnError(x, kErrOther);
    return OnIBlock(x, pcb, inf, len);
  }
  if ((pcb & 0xC0) == 0x80) {
    if (len != 0 || (pcb & 0x2C) != 0) return OnError(x, kErrOther);
    return OnRBlock(x, pcb);
  }
  return OnSBlock(x, pcb, inf, len);
}
