// Answer-to-reset parsing per ISO/IEC 7816-3 and the card capabilities derived from it.
#include "smclib_private.h"

namespace {

// Indexed by the high nibble of TA1. 0 marks a reserved value.
const ULONG kFi[16] = {372, 372, 558, 744, 1116, 1488, 1860, 0, 0, 512, 768, 1024, 1536, 2048, 0, 0};
const ULONG kFmaxKhz[16] = {4000, 5000, 6000, 8000, 12000, 16000, 20000, 0, 0, 5000, 7500, 10000, 15000, 20000, 0, 0};
// Indexed by the low nibble of TA1.
const ULONG kDi[16] = {0, 1, 2, 4, 8, 16, 32, 64, 12, 20, 0, 0, 0, 0, 0, 0};

// Microseconds, rounded up, of Count elementary time units of F/D at ClkKhz.
ULONG EtuMicroseconds(ULONGLONG Count, ULONG F, ULONG D, ULONG ClkKhz) {
  ULONGLONG num = Count * F * 1000ULL;
  ULONGLONG den = (ULONGLONG)D * ClkKhz;
  ULONGLONG us = (num + den - 1) / den;
  return us > 0xFFFFFFFFULL ? 0xFFFFFFFFUL : (ULONG)us;
}

}  // namespace

ULONG SmclibFi(UCHAR Fl) { return kFi[Fl & 0x0F]; }
ULONG SmclibDi(UCHAR Dl) { return kDi[Dl & 0x0F]; }
ULONG SmclibFmaxKhz(UCHAR Fl) { return kFmaxKhz[Fl & 0x0F]; }

namespace {

// One group of interface bytes: the TA, TB and TC its format byte announced.
struct InterfaceGroup {
  bool hasTa = false, hasTb = false, hasTc = false;
  UCHAR ta = 0, tb = 0, tc = 0;
};

// The first TA, TB and TC after a TD announcing T=1 are that protocol's parameters; later ones
// are not.
struct T1Seen {
  bool ifsc = false, bwi = false, edc = false;
};

// Reads the group's TA, TB and TC that the format nibble Y announces, after index *P.
bool ReadGroup(const UCHAR *Atr, ULONG Length, UCHAR Y, ULONG *P, InterfaceGroup *Group) {
  UCHAR *bytes[] = {&Group->ta, &Group->tb, &Group->tc};
  bool *present[] = {&Group->hasTa, &Group->hasTb, &Group->hasTc};
  for (int i = 0; i < 3; ++i) {
    *present[i] = (Y >> i) & 1;
    if (!*present[i]) continue;
    if (++*P >= Length) return false;
    *bytes[i] = Atr[*P];
  }
  return true;
}

// Group 1: the global rate factors, the programming values and the extra guard time.
void TakeGroup1(const InterfaceGroup &G, SmclibAtrInfo *Info) {
  if (G.hasTa) {
    Info->ta1 = true;
    Info->fl = G.ta >> 4;
    Info->dl = G.ta & 0x0F;
  }
  if (G.hasTb) {
    Info->ii = (G.tb >> 5) & 0x03;
    Info->p = G.tb & 0x1F;
  }
  if (G.hasTc) Info->n = G.tc;
}

// Group 2: specific mode (TA2) and, after a TD announcing T=0, its waiting integer (TC2).
void TakeGroup2(const InterfaceGroup &G, int GroupProtocol, SmclibAtrInfo *Info) {
  if (G.hasTa) {
    Info->specific = true;
    Info->specificProtocol = G.ta & 0x0F;
    Info->specificImplicit = (G.ta & 0x10) != 0;
  }
  if (G.hasTc && GroupProtocol == 0) Info->wi = G.tc;
}

// A later group announced by T=1: the information field size, waiting times and check code.
void TakeT1Group(const InterfaceGroup &G, T1Seen *Seen, SmclibAtrInfo *Info) {
  if (G.hasTa && !Seen->ifsc) {
    Seen->ifsc = true;
    if (G.ta >= 1 && G.ta <= 254) Info->ifsc = G.ta;  // 0 and 255 are reserved: keep the default
  }
  if (G.hasTb && !Seen->bwi) {
    Seen->bwi = true;
    Info->cwi = G.tb & 0x0F;
    Info->bwi = G.tb >> 4;
  }
  if (G.hasTc && !Seen->edc) {
    Seen->edc = true;
    Info->edc = (G.tc & 0x01) ? T1_CRC : T1_LRC;
  }
}

// The historical bytes after the last interface byte (at index Last), then the check byte.
NTSTATUS TakeTail(const UCHAR *Atr, ULONG Length, ULONG Last, bool TckNeeded, SmclibAtrInfo *Info) {
  Info->historicalOffset = Last + 1;
  ULONG end = Info->historicalOffset + Info->historicalLength;
  if (end > Length) return STATUS_UNRECOGNIZED_MEDIA;
  if (TckNeeded) {
    if (end + 1 != Length) return STATUS_UNRECOGNIZED_MEDIA;
    UCHAR x = 0;
    for (ULONG i = 1; i < Length; ++i) x ^= Atr[i];
    if (x != 0) return STATUS_UNRECOGNIZED_MEDIA;
    Info->hasTck = true;
  } else if (end != Length) {
    // A T=0-only card may still send a check byte; anything longer is not this ATR.
    if (end + 1 != Length) return STATUS_UNRECOGNIZED_MEDIA;
    Info->hasTck = true;
  }
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS SmclibParseAtr(const UCHAR *Atr, ULONG Length, SmclibAtrInfo *Info) {
  *Info = SmclibAtrInfo{};
  // TS + T0 at least; an ISO/IEC 7816-3 ATR is at most 33 bytes.
  if (Atr == nullptr || Length < 2 || Length > SCARD_ATR_LENGTH) return STATUS_UNRECOGNIZED_MEDIA;
  if (Atr[0] == 0x3F) {
    Info->inverse = true;
  } else if (Atr[0] != 0x3B) {
    return STATUS_UNRECOGNIZED_MEDIA;
  }

  ULONG p = 1;  // index of the format byte of the current group (T0, then TDi)
  UCHAR y = Atr[1] >> 4;
  Info->historicalLength = Atr[1] & 0x0F;
  ULONG group = 1;
  bool anyTd = false;
  bool tckNeeded = false;
  // The protocol that announced the current group: T=0 for group 1 and 2 globals.
  int groupProtocol = -1;
  T1Seen t1Seen;

  for (;;) {
    InterfaceGroup g;
    if (!ReadGroup(Atr, Length, y, &p, &g)) return STATUS_UNRECOGNIZED_MEDIA;
    if (group == 1) {
      TakeGroup1(g, Info);
    } else if (group == 2) {
      TakeGroup2(g, groupProtocol, Info);
    } else if (groupProtocol == 1) {
      TakeT1Group(g, &t1Seen, Info);
    }

    if ((y & 8) == 0) break;  // no TD: the last group
    if (++p >= Length) return STATUS_UNRECOGNIZED_MEDIA;
    UCHAR td = Atr[p];
    UCHAR protocol = td & 0x0F;
    anyTd = true;
    if (protocol != 0) tckNeeded = true;
    if (protocol == 0) Info->protocols |= SCARD_PROTOCOL_T0;
    if (protocol == 1) Info->protocols |= SCARD_PROTOCOL_T1;
    groupProtocol = protocol;
    y = td >> 4;
    ++group;
    // Every TD moves to a new group, so the walk ends within the ATR's 33 bytes.
  }
  if (!anyTd) Info->protocols = SCARD_PROTOCOL_T0;

  NTSTATUS status = TakeTail(Atr, Length, p, tckNeeded, Info);
  if (!NT_SUCCESS(status)) return status;

  if (Info->specific) {
    // A card in specific mode speaks only the protocol TA2 names.
    Info->protocols &= (Info->specificProtocol == 0)   ? SCARD_PROTOCOL_T0
                       : (Info->specificProtocol == 1) ? SCARD_PROTOCOL_T1
                                                       : 0;
  }
  if ((Info->protocols & (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)) == 0) {
    return STATUS_UNRECOGNIZED_MEDIA;
  }
  return STATUS_SUCCESS;
}

NTSTATUS SmartcardUpdateCardCapabilities(PSMARTCARD_EXTENSION SmartcardExtension) {
  if (SmartcardExtension == nullptr) return STATUS_INVALID_PARAMETER;
  PSCARD_CARD_CAPABILITIES caps = &SmartcardExtension->CardCapabilities;

  // Whatever the outcome, nothing derived from a previous card may survive.
  caps->InversConvention = FALSE;
  caps->HistoricalChars.Length = 0;
  caps->Protocol.Supported = 0;
  caps->Fl = 1;
  caps->Dl = 1;
  caps->Fi = 372;
  caps->Di = 1;
  caps->FMax = 5000;
  caps->II = caps->P = caps->N = 0;
  caps->Tck = FALSE;
  caps->SpecificMode = FALSE;
  caps->SpecificProtocol = 0;
  SmclibT1Reset(SmartcardExtension);

  ULONG length = caps->ATR.Length;
  if (length > sizeof(caps->ATR.Buffer)) return STATUS_UNRECOGNIZED_MEDIA;
  SmclibAtrInfo info;
  NTSTATUS status = SmclibParseAtr(caps->ATR.Buffer, length, &info);

  // The clock the reader runs the card at; the times below are for it.
  ULONG clk = SmartcardExtension->ReaderCapabilities.CLKFrequency.Default;
  if (clk == 0) clk = SMCLIB_DEFAULT_CLK_KHZ;

  // The card works at the default factors until a PPS changes them; in specific mode with
  // explicit parameters it works at TA1's factors from the start.
  ULONG f = 372, d = 1;
  if (NT_SUCCESS(status) && info.specific && !info.specificImplicit && SmclibFi(info.fl) != 0 &&
      SmclibDi(info.dl) != 0) {
    f = SmclibFi(info.fl);
    d = SmclibDi(info.dl);
  }

  if (NT_SUCCESS(status)) {
    caps->InversConvention = info.inverse ? TRUE : FALSE;
    caps->HistoricalChars.Length = (UCHAR)info.historicalLength;
    memcpy(caps->HistoricalChars.Buffer, caps->ATR.Buffer + info.historicalOffset, info.historicalLength);
    caps->Protocol.Supported = info.protocols;
    // Reserved rate codes are not usable: fall back to the defaults for them.
    if (SmclibFi(info.fl) != 0) {
      caps->Fl = info.fl;
      caps->Fi = SmclibFi(info.fl);
      caps->FMax = SmclibFmaxKhz(info.fl);
    }
    if (SmclibDi(info.dl) != 0) {
      caps->Dl = info.dl;
      caps->Di = SmclibDi(info.dl);
    }
    caps->II = info.ii;
    caps->P = info.p;
    caps->N = info.n;
    caps->Tck = info.hasTck ? TRUE : FALSE;
    caps->SpecificMode = info.specific ? TRUE : FALSE;
    caps->SpecificProtocol = info.specificProtocol;
  }

  caps->etu = EtuMicroseconds(1, f, d, clk);
  // Guard time: 12 etu plus N extra; N = 255 means the minimum (12 etu for T=0, 11 for T=1).
  caps->GT = (caps->N == 255) ? EtuMicroseconds(12, f, d, clk) : EtuMicroseconds(12ULL + caps->N, f, d, clk);
  caps->T0.WI = info.wi ? info.wi : 10;
  // WT = WI x 960 x Fi / f.
  caps->T0.WT = EtuMicroseconds(960ULL * caps->T0.WI, caps->Fi, 1, clk);
  caps->T1.IFSC = info.ifsc;
  caps->T1.CWI = info.cwi;
  caps->T1.BWI = info.bwi > 9 ? 9 : info.bwi;  // values above 9 are reserved
  caps->T1.EDC = info.edc;
  caps->T1.CWT = EtuMicroseconds(11ULL + (1ULL << caps->T1.CWI), f, d, clk);
  // BWT = 11 etu + 2^BWI x 960 x 372 / f.
  caps->T1.BWT = EtuMicroseconds(11, f, d, clk) + EtuMicroseconds((1ULL << caps->T1.BWI) * 960ULL, 372, 1, clk);
  caps->T1.BGT = EtuMicroseconds(22, f, d, clk);

  SmartcardExtension->T1.IFSC = caps->T1.IFSC;
  return status;
}
