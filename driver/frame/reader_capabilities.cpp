// The reader's capabilities and vendor attribute defaults in the library record, in a file of
// their own so that test drivers standing in for this one describe the same reader.
#include "device_extension.h"

VOID SlotFillReaderCapabilities(PSMARTCARD_EXTENSION SmartcardExtension) {
  static const char VendorName[] = SLOT_DEFAULT_VENDOR_NAME;
  static const char IfdType[] = SLOT_DEFAULT_IFD_TYPE;
  PVENDOR_ATTR VendorAttr = &SmartcardExtension->VendorAttr;

  // The defaults keep their terminating zero byte in the length.
  RtlCopyMemory(VendorAttr->VendorName.Buffer, VendorName, sizeof(VendorName));
  VendorAttr->VendorName.Length = sizeof(VendorName);
  RtlCopyMemory(VendorAttr->IfdType.Buffer, IfdType, sizeof(IfdType));
  VendorAttr->IfdType.Length = sizeof(IfdType);
  VendorAttr->IfdVersion.VersionMajor = 1;
  VendorAttr->IfdVersion.VersionMinor = 0;
  VendorAttr->IfdVersion.BuildNumber = 0;
  VendorAttr->IfdSerialNo.Length = 0;

  SmartcardExtension->ReaderCapabilities.SupportedProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
  SmartcardExtension->ReaderCapabilities.ReaderType = SCARD_READER_TYPE_PCMCIA;
  SmartcardExtension->ReaderCapabilities.MechProperties = 0;
  SmartcardExtension->ReaderCapabilities.Channel = 0;
  SmartcardExtension->ReaderCapabilities.CLKFrequency.Default = 3571;
  SmartcardExtension->ReaderCapabilities.CLKFrequency.Max = 3571;
  SmartcardExtension->ReaderCapabilities.DataRate.Default = 9600;
  SmartcardExtension->ReaderCapabilities.DataRate.Max = 9600;
  SmartcardExtension->ReaderCapabilities.MaxIFSD = 254;
  SmartcardExtension->Version = SMCLIB_VERSION;
  SmartcardExtension->SmartcardRequest.BufferSize = 288;
  SmartcardExtension->SmartcardReply.BufferSize = 288;
}
