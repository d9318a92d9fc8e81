// Counted strings in the system's ANSI code page, and registry values of a device's hardware key.
#include <cstring>

#include "fixture.h"

namespace {

// Copies exactly Length bytes, so the comparison sees only the counted text and never the
// terminator; Length counts bytes, not characters.
std::string Bytes(const ANSI_STRING &s) { return std::string(s.Buffer, s.Length); }

// Adds nothing to KernelTest; it only groups the string cases under their own name.
class Strings : public KernelTest {};

// Each case converts into a string that the converter allocates, then checks the byte count, the
// extra terminator slot, the terminator itself, and that freeing clears Buffer.
TEST_F(Strings, CodePage932CountsBytesNotCharacters) {
  struct Case {
    std::u16string text;
    std::string bytes;
  };
  const Case cases[] = {
      {u"", ""},
      {u"RW-100", "RW-100"},
      {u"テスト", "\x83\x65\x83\x58\x83\x67"},  // full width: two bytes each
      {u"ﾃｽﾄ", "\xC3\xBD\xC4"},                 // half-width katakana: one byte each
      {u"Aテ1",
       "A\x83\x65"
       "1"},
      {u"\u00E9", "?"},  // not in the code page: default char
  };
  for (const Case &c : cases) {
    // Both lengths are in bytes, two per UTF-16 unit, so a three-character text gives 6; no
    // terminator is counted.
    UNICODE_STRING u{static_cast<USHORT>(c.text.size() * 2), static_cast<USHORT>(c.text.size() * 2),
                     const_cast<PWSTR>(c.text.data())};
    ANSI_STRING a{};
    // TRUE makes the converter allocate the destination, which is why a starts zeroed and is freed
    // with RtlFreeAnsiString.
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&a, &u, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(a), c.bytes);
    EXPECT_EQ(a.Length, c.bytes.size());
    // One more than Length for the terminator: a 6-byte result gives MaximumLength 7.
    EXPECT_EQ(a.MaximumLength, c.bytes.size() + 1);
    EXPECT_EQ(a.Buffer[a.Length], 0);
    RtlFreeAnsiString(&a);
    EXPECT_EQ(a.Buffer, nullptr);
  }
}

TEST_F(Strings, OtherCodePagesAndTheWayBack) {
  ASSERT_TRUE(kernel::SetAnsiCodePage(1252));
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, u"caf\u00E9");
  ANSI_STRING a{};
  ASSERT_EQ(RtlUnicodeStringToAnsiString(&a, &u, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(Bytes(a), "caf\xE9");
  RtlFreeAnsiString(&a);
  // A rejected code page leaves the one already set in force, as the next check confirms.
  EXPECT_FALSE(kernel::SetAnsiCodePage(99999));
  EXPECT_EQ(kernel::AnsiCodePage(), 1252u);
  // The reverse conversion below reads its bytes as code page 932, so that page must be active
  // again first.
  ASSERT_TRUE(kernel::SetAnsiCodePage(932));

  ANSI_STRING sjis;
  // RtlInitAnsiString measures up to the terminator: seven bytes, which must come back as four
  // UTF-16 units.
  RtlInitAnsiString(&sjis, "\x83\x65\x83\x58\x83\x67!");
  UNICODE_STRING back{};
  ASSERT_EQ(RtlAnsiStringToUnicodeString(&back, &sjis, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(kernel::ToU16(&back), u"テスト!");
  RtlFreeUnicodeString(&back);
}

TEST_F(Strings, CallersBufferIsNeverOverrun) {
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, u"テスト");
  char buffer[8];
  std::memset(buffer, '#', sizeof buffer);
  // Room for 4 bytes while the text needs 6 plus a terminator: the call reports overflow after
  // filling 4 bytes, and buffer[4] keeps its sentinel.
  ANSI_STRING a{0, 4, buffer};
  EXPECT_EQ(RtlUnicodeStringToAnsiString(&a, &u, FALSE), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(a.Length, 4);
  EXPECT_EQ(buffer[4], '#');
  // MaximumLength 7 is exactly 6 bytes plus the terminator, so the call succeeds and buffer[7]
  // stays untouched.
  ANSI_STRING exact{0, 7, buffer};
  EXPECT_EQ(RtlUnicodeStringToAnsiString(&exact, &u, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(exact.Length, 6);
  EXPECT_EQ(buffer[6], 0);
  EXPECT_EQ(buffer[7], '#');

  WCHAR small[3];
  // sizeof small is 6 bytes, three WCHARs: "abcd" needs 8 and is refused whole, while "ab" needs 4
  // and fits.
  UNICODE_STRING dest{0, sizeof small, small};
  EXPECT_EQ(RtlAppendUnicodeToString(&dest, u"abcd"), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(RtlAppendUnicodeToString(&dest, u"ab"), STATUS_SUCCESS);
  EXPECT_EQ(kernel::ToU16(&dest), u"ab");
  UNICODE_STRING upper, lower;
  RtlInitUnicodeString(&upper, u"SLOT");
  RtlInitUnicodeString(&lower, u"slot");
  EXPECT_FALSE(RtlEqualUnicodeString(&upper, &lower, FALSE));
  // The third argument chooses a case-insensitive comparison.
  EXPECT_TRUE(RtlEqualUnicodeString(&upper, &lower, TRUE));
  // Returns how many leading bytes match: "ab" matches, then 'c' differs from 'x', giving 2.
  EXPECT_EQ(RtlCompareMemory("abcd", "abxd", 4), 2u);
  WCHAR digits[4];
  // Four WCHARs: "FF" fits, but "12345" needs five characters, so the second call overflows.
  UNICODE_STRING number{0, sizeof digits, digits};
  EXPECT_EQ(RtlIntegerToUnicodeString(255, 16, &number), STATUS_SUCCESS);
  EXPECT_EQ(kernel::ToU16(&number), u"FF");
  EXPECT_EQ(RtlIntegerToUnicodeString(12345, 10, &number), STATUS_BUFFER_OVERFLOW);
}

class Registry : public KernelTest {
 protected:
  // Queries "VendorName" and "IfdType" together as direct strings with empty defaults.
  NTSTATUS Query(UNICODE_STRING *vendor, UNICODE_STRING *ifd) {
    HANDLE key = nullptr;
    // Opens the device key of slot 0's physical device; if that fails, its status is returned
    // without running the query.
    NTSTATUS status = IoOpenDeviceRegistryKey(kernel::SlotPhysicalDevice(0), PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key);
    if (!NT_SUCCESS(status)) return status;
    static WCHAR empty[] = u"";
    // The third entry stays zeroed and ends the table.
    RTL_QUERY_REGISTRY_TABLE table[3] = {};
    table[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"VendorName"), vendor, REG_SZ, empty, 0};
    table[1] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"IfdType"), ifd, REG_SZ, empty, 0};
    // With RTL_REGISTRY_HANDLE, the path argument carries the open key handle itself, hence the
    // cast.
    status = RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key), table, nullptr, nullptr);
    // The key is closed whatever the query returned, and the query's own status is what the caller
    // gets.
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    return status;
  }
};

TEST_F(Registry, StringInCodePage932IsLimitedByItsConvertedByteCount) {
  // 17 characters, but 34 bytes once converted: too long for a 32-byte field.
  const std::u16string name = u"ベンダーベンダーベンダーベンダー名";
  kernel::SetHardwareKeyString(0, u"VendorName", name);
  Populate(0);
  UNICODE_STRING vendor{}, ifd{};
  ASSERT_EQ(Query(&vendor, &ifd), STATUS_SUCCESS);
  EXPECT_EQ(kernel::ToU16(&vendor), name);
  // The UTF-16 length is also 34 bytes, 17 units times two, so the field limit can only be caught
  // by measuring the converted string.
  EXPECT_EQ(vendor.Length, name.size() * 2);
  ANSI_STRING ansi{};
  ASSERT_EQ(RtlUnicodeStringToAnsiString(&ansi, &vendor, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(ansi.Length, 34);
  EXPECT_EQ(ifd.Length, 0);  // missing: the empty default, still in a platform buffer
  ASSERT_NE(ifd.Buffer, nullptr);
  RtlFreeAnsiString(&ansi);
  RtlFreeUnicodeString(&vendor);
  RtlFreeUnicodeString(&ifd);
}

TEST_F(Registry, ValueNamesIgnoreCaseAndValuesCanBeRemoved) {
  // Stored under a lowercase name, yet found by the query for "IfdType".
  kernel::SetHardwareKeyString(0, u"ifdtype", u"X");
  Populate(0);
  UNICODE_STRING vendor{}, ifd{};
  ASSERT_EQ(Query(&vendor, &ifd), STATUS_SUCCESS);
  EXPECT_EQ(kernel::ToU16(&ifd), u"X");
  RtlFreeUnicodeString(&vendor);
  RtlFreeUnicodeString(&ifd);
  // std::nullopt deletes the value, so the next query falls back to the empty default instead of
  // failing.
  kernel::SetHardwareKeyString(0, u"IfdType", std::nullopt);
  ASSERT_EQ(Query(&vendor, &ifd), STATUS_SUCCESS);
  EXPECT_EQ(ifd.Length, 0);
  RtlFreeUnicodeString(&vendor);
  RtlFreeUnicodeString(&ifd);
}

TEST_F(Registry, FailuresAreReportedAndLeaveWhatWasAllocatedToTheCaller) {
  kernel::SetHardwareKeyString(0, u"VendorName", u"V");
  kernel::SetHardwareKeyString(0, u"IfdType", u"I");
  Populate(0);
  UNICODE_STRING vendor{}, ifd{};
  kernel::FailPoolAllocations(1, 1, kernel::PoolTag("Strg"));  // the second string fails
  EXPECT_EQ(Query(&vendor, &ifd), STATUS_INSUFFICIENT_RESOURCES);
  // The first value stays allocated for the caller to free, while the failed one is left with a
  // null buffer.
  EXPECT_EQ(kernel::ToU16(&vendor), u"V");
  EXPECT_EQ(ifd.Buffer, nullptr);
  RtlFreeUnicodeString(&vendor);

  // Makes the key open fail through its pool tag; the handle output must stay null.
  kernel::FailPoolAllocations(0, 1, kernel::PoolTag("RKey"));
  HANDLE key = nullptr;
  EXPECT_EQ(IoOpenDeviceRegistryKey(kernel::SlotPhysicalDevice(0), PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key),
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(key, nullptr);

  RTL_QUERY_REGISTRY_TABLE table[2] = {};
  UNICODE_STRING out{};
  table[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"VendorName"), &out, REG_NONE, nullptr, 0};
  // The address of a local int never came from IoOpenDeviceRegistryKey, so both the query and the
  // close reject it.
  int bogus;
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, reinterpret_cast<PCWSTR>(&bogus), table, nullptr, nullptr),
            STATUS_INVALID_HANDLE);
  EXPECT_EQ(ZwClose(&bogus), STATUS_INVALID_HANDLE);
}

TEST_F(Registry, DirectQueriesFillCallerBuffersDwordsAndRequiredValues) {
  kernel::SetHardwareKeyString(0, u"VendorName", u"Vornake");
  kernel::SetHardwareKeyDword(0, u"Count", 7);
  Populate(0);
  HANDLE key;
  ASSERT_EQ(IoOpenDeviceRegistryKey(kernel::SlotPhysicalDevice(0), PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key),
            STATUS_SUCCESS);
  WCHAR small[4];
  // Four WCHARs cannot hold "Vornake" (seven units), so the query reports too small, leaves
  // into.Length at 0, and the Count entry before it has already been filled.
  UNICODE_STRING into{0, sizeof small, small};
  ULONG count = 0;
  RTL_QUERY_REGISTRY_TABLE table[3] = {};
  table[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Count"), &count, REG_NONE, nullptr, 0};
  table[1] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"VendorName"), &into, REG_NONE, nullptr, 0};
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key), table, nullptr, nullptr),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(into.Length, 0);

  RTL_QUERY_REGISTRY_TABLE required[2] = {};
  UNICODE_STRING missing{};
  // REQUIRED turns a missing value into STATUS_OBJECT_NAME_NOT_FOUND instead of a skipped entry,
  // and the output stays untouched.
  required[0] = {nullptr,
                 RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED,
                 const_cast<PWSTR>(u"Absent"),
                 &missing,
                 REG_NONE,
                 nullptr,
                 0};
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key), required, nullptr, nullptr),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(missing.Buffer, nullptr);
  ZwClose(key);
}

TEST_F(Registry, KeyLeftOpenByADriverIsNamedAtUnload) {
  // The captureless lambda passed to LoadDriver cannot capture anything, so it reaches these
  // through static storage.
  static HANDLE leftOpen;
  static PDEVICE_OBJECT pdo;
  Populate(0);
  pdo = kernel::SlotPhysicalDevice(0);
  kernel::VerifierCapture capture;
  PDRIVER_OBJECT opener = kernel::LoadDriver(
      [](PDRIVER_OBJECT, PUNICODE_STRING) -> NTSTATUS {
        return IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &leftOpen);
      },
      u"opener");
  ASSERT_NE(opener, nullptr);
  // Unloading with the key still open must produce exactly one report, and the handle stays valid
  // afterwards, so the test closes it itself.
  kernel::UnloadDriver(opener);
  EXPECT_EQ(capture.Count("REGISTRY_KEYS_LEFT_OPEN"), 1u);
  EXPECT_EQ(ZwClose(leftOpen), STATUS_SUCCESS);
}

}  // namespace
