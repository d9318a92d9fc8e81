// The reader attributes answered from the extension's records.
#include "smclib_private.h"

namespace {

// Copies Length bytes into the request's reply buffer and reports that count in Information; a
// shorter buffer fails with nothing written, so no partial value is returned.
NTSTATUS Reply(PSMARTCARD_EXTENSION x, const void *Data, ULONG Length) {
  if (x->IoRequest.ReplyBufferLength < Length) return STATUS_BUFFER_TOO_SMALL;
  // A zero length skips memcpy, so an empty reply needs no source bytes.
  if (Length) memcpy(x->IoRequest.ReplyBuffer, Data, Length);
  *x->IoRequest.Information = Length;
  return STATUS_SUCCESS;
}

// Replies with the value's own bytes, sizeof(ULONG) of them, in the machine's byte order.
NTSTATUS ReplyUlong(PSMARTCARD_EXTENSION x, ULONG Value) { return Reply(x, &Value, sizeof(Value)); }

NTSTATUS ReplyUchar(PSMARTCARD_EXTENSION x, UCHAR Value) { return Reply(x, &Value, sizeof(Value)); }

NTSTATUS ReplyString(PSMARTCARD_EXTENSION x, const UCHAR *Buffer, USHORT Length) {
  if (Length == 0) return STATUS_NOT_SUPPORTED;  // the driver gave no value
  // Longer strings are cut, not refused: only the first MAXIMUM_ATTR_STRING_LENGTH bytes are sent,
  // and no terminator is added.
  if (Length > MAXIMUM_ATTR_STRING_LENGTH) Length = MAXIMUM_ATTR_STRING_LENGTH;
  return Reply(x, Buffer, Length);
}

}  // namespace

NTSTATUS SmclibGetAttribute(PSMARTCARD_EXTENSION x) {
  // References, not copies, so each reply reflects the extension's records at the time of the
  // call.
  const VENDOR_ATTR &v = x->VendorAttr;
  const SCARD_READER_CAPABILITIES &r = x->ReaderCapabilities;
  const SCARD_CARD_CAPABILITIES &c = x->CardCapabilities;
  switch (x->MinorIoControlCode) {
    case SCARD_ATTR_VENDOR_NAME: return ReplyString(x, v.VendorName.Buffer, v.VendorName.Length);
    case SCARD_ATTR_VENDOR_IFD_TYPE: return ReplyString(x, v.IfdType.Buffer, v.IfdType.Length);
    case SCARD_ATTR_VENDOR_IFD_VERSION: return ReplyUlong(x, v.IfdVersion.Value);
    case SCARD_ATTR_VENDOR_IFD_SERIAL_NO: return ReplyString(x, v.IfdSerialNo.Buffer, v.IfdSerialNo.Length);
    case SCARD_ATTR_DEVICE_UNIT: return ReplyUlong(x, v.UnitNo);
    case SCARD_ATTR_CHANNEL_ID:
      // 0xDDDDCCCC: channel type (the reader type codes are the channel type codes), number.
      return ReplyUlong(x, (r.ReaderType << 16) | (r.Channel & 0xFFFF));
    case SCARD_ATTR_ASYNC_PROTOCOL_TYPES: return ReplyUlong(x, r.SupportedProtocols);
    case SCARD_ATTR_DEFAULT_CLK: return ReplyUlong(x, r.CLKFrequency.Default);
    case SCARD_ATTR_MAX_CLK: return ReplyUlong(x, r.CLKFrequency.Max);
    case SCARD_ATTR_DEFAULT_DATA_RATE: return ReplyUlong(x, r.DataRate.Default);
    case SCARD_ATTR_MAX_DATA_RATE: return ReplyUlong(x, r.DataRate.Max);
    case SCARD_ATTR_MAX_IFSD: return ReplyUlong(x, r.MaxIFSD);
    case SCARD_ATTR_POWER_MGMT_SUPPORT: return ReplyUlong(x, r.PowerMgmtSupport);
    case SCARD_ATTR_CHARACTERISTICS: return ReplyUlong(x, r.MechProperties);
    case SCARD_ATTR_CURRENT_PROTOCOL_TYPE: return ReplyUlong(x, c.Protocol.Selected);
    case SCARD_ATTR_ATR_STRING:
      // No ATR is given unless one is recorded and the card is powered; the comparison relies on
      // the state codes rising toward SCARD_POWERED.
      if (c.ATR.Length == 0 || r.CurrentState < SCARD_POWERED) return STATUS_INVALID_DEVICE_STATE;
      // The length is capped at the buffer's size, so a recorded length beyond it cannot make the
      // copy read past the buffer.
      return Reply(x, c.ATR.Buffer, c.ATR.Length > sizeof(c.ATR.Buffer) ? (ULONG)sizeof(c.ATR.Buffer) : c.ATR.Length);
    case SCARD_ATTR_ICC_PRESENCE:
      // 0 = no card, 1 = card present.
      return ReplyUchar(x, r.CurrentState >= SCARD_PRESENT ? 1 : 0);
    // 1 once the card is powered, 0 before, with the same ordering of states as above.
    case SCARD_ATTR_ICC_INTERFACE_STATUS: return ReplyUchar(x, r.CurrentState >= SCARD_POWERED ? 1 : 0);
    // IFSC and IFSD come from the live T=1 state, while BWT and CWT come from the values derived
    // from the ATR.
    case SCARD_ATTR_CURRENT_IFSC: return ReplyUlong(x, x->T1.IFSC);
    case SCARD_ATTR_CURRENT_IFSD: return ReplyUlong(x, x->T1.IFSD);
    case SCARD_ATTR_CURRENT_BWT: return ReplyUlong(x, c.T1.BWT);
    case SCARD_ATTR_CURRENT_CWT: return ReplyUlong(x, c.T1.CWT);
    case SCARD_ATTR_CURRENT_EBC_ENCODING: return ReplyUlong(x, c.T1.EDC);
    default: break;
  }
  // Vendor-defined attributes belong to the driver when it takes vendor requests.
  if ((x->MinorIoControlCode >> 16) == SCARD_CLASS_VENDOR_DEFINED && x->ReaderFunction[RDF_IOCTL_VENDOR] != nullptr) {
    return x->ReaderFunction[RDF_IOCTL_VENDOR](x);
  }
  return STATUS_NOT_SUPPORTED;
}

NTSTATUS SmclibSetAttribute(PSMARTCARD_EXTENSION x) {
  // Vendor-defined attributes go to the driver's vendor handler, as they do for reads.
  if ((x->MinorIoControlCode >> 16) == SCARD_CLASS_VENDOR_DEFINED && x->ReaderFunction[RDF_IOCTL_VENDOR] != nullptr) {
    return x->ReaderFunction[RDF_IOCTL_VENDOR](x);
  }
  // The standard attributes describe the reader and the card; none of them can be written.
  return STATUS_NOT_SUPPORTED;
}
