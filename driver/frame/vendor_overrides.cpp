// The registry overrides of the vendor name and IFD type in the device's hardware key.
#include "device_extension.h"

// Copies an override into a vendor attribute string, without a terminating zero byte.
static VOID SlotTakeOverride(PUCHAR Buffer, PUSHORT Length, PANSI_STRING Value) {
  // The length is the ANSI byte count without a terminator; SlotOverrideFits has already limited
  // it to 1..SLOT_MAX_VENDOR_STRING.
  RtlCopyMemory(Buffer, Value->Buffer, Value->Length);
  *Length = Value->Length;
}

// One direct string query, with an empty string where the value is missing.
static VOID SlotQueryString(PRTL_QUERY_REGISTRY_TABLE Entry, PWSTR Name, PUNICODE_STRING Value) {
  static WCHAR Empty[] = u"";
  Entry->Flags = RTL_QUERY_REGISTRY_DIRECT;
  Entry->Name = Name;
  Entry->EntryContext = Value;
  Entry->DefaultType = REG_SZ;
  // A missing value yields this empty string, which SlotOverrideFits then refuses, so the defaults
  // stay.
  Entry->DefaultData = Empty;
  Entry->DefaultLength = 0;
}

static BOOLEAN SlotOverrideFits(PANSI_STRING Value) {
  return Value->Length >= 1 && Value->Length <= SLOT_MAX_VENDOR_STRING;
}

VOID SlotReadVendorOverrides(PDEVICE_EXTENSION DeviceExtension, PDEVICE_OBJECT PhysicalDeviceObject) {
  static WCHAR VendorNameValue[] = u"VendorName";
  static WCHAR IfdTypeValue[] = u"IfdType";
  PVENDOR_ATTR VendorAttr = &DeviceExtension->SmartcardExtension.VendorAttr;
  // Two queries plus a third entry, zeroed below, that ends the table for RtlQueryRegistryValues.
  RTL_QUERY_REGISTRY_TABLE Table[3];
  UNICODE_STRING VendorName = {0, 0, NULL};
  UNICODE_STRING IfdType = {0, 0, NULL};
  ANSI_STRING VendorNameAnsi = {0, 0, NULL};
  ANSI_STRING IfdTypeAnsi = {0, 0, NULL};
  HANDLE Key = NULL;
  NTSTATUS Status;

  PAGED_CODE();

  RtlZeroMemory(Table, sizeof(Table));
  SlotQueryString(&Table[0], VendorNameValue, &VendorName);
  SlotQueryString(&Table[1], IfdTypeValue, &IfdType);

  Status = IoOpenDeviceRegistryKey(PhysicalDeviceObject, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &Key);
  if (NT_SUCCESS(Status)) {
    // With RTL_REGISTRY_HANDLE the open key handle stands in for the path.
    Status = RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, (PCWSTR)Key, Table, NULL, NULL);
  }
  if (NT_SUCCESS(Status)) {
    // TRUE makes the call allocate the ANSI buffer, which is freed at the end.
    Status = RtlUnicodeStringToAnsiString(&VendorNameAnsi, &VendorName, TRUE);
  }
  if (NT_SUCCESS(Status)) {
    Status = RtlUnicodeStringToAnsiString(&IfdTypeAnsi, &IfdType, TRUE);
  }
  // Both overrides are taken together or not at all; if either is empty or too long, both keep the
  // defaults set by SlotFillReaderCapabilities.
  if (NT_SUCCESS(Status) && SlotOverrideFits(&VendorNameAnsi) && SlotOverrideFits(&IfdTypeAnsi)) {
    SlotTakeOverride(VendorAttr->VendorName.Buffer, &VendorAttr->VendorName.Length, &VendorNameAnsi);
    SlotTakeOverride(VendorAttr->IfdType.Buffer, &VendorAttr->IfdType.Length, &IfdTypeAnsi);
  }

  // A step that failed or never ran leaves its buffer NULL, so only what was allocated is freed.
  if (VendorName.Buffer != NULL) RtlFreeUnicodeString(&VendorName);
  if (IfdType.Buffer != NULL) RtlFreeUnicodeString(&IfdType);
  if (VendorNameAnsi.Buffer != NULL) RtlFreeAnsiString(&VendorNameAnsi);
  if (IfdTypeAnsi.Buffer != NULL) RtlFreeAnsiString(&IfdTypeAnsi);
  if (Key != NULL) ZwClose(Key);
}
