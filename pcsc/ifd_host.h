// The IFD handler's host: inside pcscd it plays the smart card service's part towards the
// driver. It hosts the kernel stand-in once per process on the real clock, loads the driver with
// the first channel and unloads it (with the stand-in's leak checks) after the last, puts a
// virtual reader into a PC Card slot for each channel, opens the reader device and turns each
// handler call into the smart card I/O control requests the driver serves.
//
// This header uses plain types only: pcsc-lite's and the kernel stand-in's type names clash, so
// the handler's entry points (ifdhandler.cpp) and the host never share a translation unit.
// Every routine may be called from any thread; channels are told apart by the reader part of the
// logical unit number (Lun >> 16).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ifd {

// Answers of the host; the values are pcsc-lite's IFD_* codes (ifdhandler.cpp checks that).
enum class Ifd : long {
  kSuccess = 0,
  kErrorTag = 600,
  kErrorSetFailure = 601,
  kErrorValueReadOnly = 602,
  kErrorPtsFailure = 605,
  kErrorNotSupported = 606,
  kProtocolNotSupported = 607,
  kErrorPowerAction = 608,
  kCommunicationError = 612,
  kResponseTimeout = 613,
  kNotSupported = 614,
  kIccPresent = 615,
  kIccNotPresent = 616,
  kNoSuchDevice = 617,
  kErrorInsufficientBuffer = 618,
};

// ---- statuses (status_table.cpp) ----------------------------------------------------------

// What a handler call was doing when a request failed; a few failures read differently for it.
enum class Op { kGeneral, kPower, kProtocol, kAttribute };

// The name of an NTSTATUS ("STATUS_IO_TIMEOUT"), or its value in hex for one not in the table.
std::string StatusName(uint32_t status);

// The one mapping of NTSTATUS values to handler answers. Power and protocol calls report a
// generic failure as IFD_ERROR_POWER_ACTION and IFD_ERROR_PTS_FAILURE; an attribute the driver
// does not serve is IFD_ERROR_TAG.
Ifd ToIfd(uint32_t status, Op op = Op::kGeneral);

// Name of a handler answer ("IFD_RESPONSE_TIMEOUT").
const char *IfdName(Ifd code);

// ---- logging (host_log.cpp) ---------------------------------------------------------------

// How much goes to pcscd's log: errors and findings always; then channel life, every call with
// its status, and every block on the wire decoded. Read once from $SLOTRW_IFD_LOG (0 to 3).
enum class Detail { kErrors = 0, kChannels = 1, kCalls = 2, kWire = 3 };
Detail LogDetail();
void SetLogDetail(Detail detail);

// One line to pcscd's log (PCSC/debuglog.h) at critical, error, info or debug priority.
void LogCritical(const std::string &line);
void LogError(const std::string &line);
void LogInfo(const std::string &line);
void LogDebug(const std::string &line);

// ---- control requests from clients (control_check.cpp) ------------------------------------

// Largest request and answer a client may pass through IFDHControl: a transmit header and one
// short APDU in, a header and 256 bytes with SW1 SW2 out (both with room to spare).
inline constexpr size_t kMaxControlInput = 8 + 261 + 7;
inline constexpr size_t kMaxControlOutput = 8 + 258 + 6;

// The longest APDU the reader takes: a short APDU with header, Lc, 255 data bytes and Le.
inline constexpr size_t kMaxApdu = 4 + 1 + 255 + 1;

// The feature request of PC/SC part 10, and the one feature it lists: the reader's properties
// as tag-length-value (features.cpp).
inline constexpr uint32_t kGetFeatureRequest = 0x42000000 + 3400;
inline constexpr uint8_t kFeatureGetTlvProperties = 0x12;
inline constexpr uint32_t kGetTlvProperties = 0x42000000 + 3400 + kFeatureGetTlvProperties;

// The feature list: one entry (tag, length 4, control code big-endian) for the properties.
std::vector<uint8_t> FeatureList();
// The properties: the firmware identity (its version bytes as text, when known) and the largest
// APDU data size, 0 for short APDUs only.
std::vector<uint8_t> TlvProperties(const std::vector<uint8_t> &firmwareVersion);
// The firmware version as a person reads it ("1.2.0.5"), "unknown" when empty.
std::string FirmwareText(const std::vector<uint8_t> &firmwareVersion);

// Card power, protocol and transmit belong to pcscd: a client that sends them through
// SCardControl acts behind pcscd's back on a card other clients share (a power down or reset
// there loses their state without them hearing of it). They are refused unless
// $SLOTRW_IFD_RAW_CONTROL is 1, a diagnostic setting for a private pcscd; read once.
bool RawControlAllowed();
void SetRawControl(bool allowed);

// What a refusal was about; the first of each kind on a channel is an error line in pcscd's log,
// the rest debug lines (a hostile client must not flood the log).
enum class Refusal : uint32_t { kBuffers, kUnknownCode, kCardControl, kTracking, kApduLength, kCount };

// Verdict on one client control request before it may reach the driver.
struct ControlVerdict {
  bool allowed = false;
  Ifd refusal = Ifd::kErrorNotSupported;  // when not allowed
  Refusal kind = Refusal::kBuffers;       // when not allowed
  size_t outputLength = 0;                // the answer buffer handed to the driver
  std::string why;                        // when not allowed, for the log
};

// Checks a control code and its buffers: only the smart card requests a client may ask for
// (attribute, state, last error, the feature request and its properties; power, protocol and
// transmit only with RawControlAllowed) pass, each with the input length and contents it needs;
// the answer length is bounded by kMaxControlOutput.
ControlVerdict CheckControl(uint32_t code, const uint8_t *input, size_t inputLength, size_t outputLength);

// ---- channels (host.cpp, channel.cpp) -----------------------------------------------------

// The control socket's name inside a DEVICENAME folder.
inline constexpr const char *kSocketInFolder = "control.sock";

// Creates the channel for reader Lun >> 16: a virtual reader at its own port base with its
// control socket at `deviceName`, or inside it as kSocketInFolder when it names a folder (empty:
// refused, with a log line), the device added, started and opened, and one line at pcscd's
// default log level. Fails cleanly when the driver refuses another reader.
Ifd CreateChannel(uint32_t lun, std::string_view deviceName);

// Closes the handle, removes the device through query-remove and remove, takes the reader out
// of its slot and stops its socket; after the last channel the driver is unloaded.
Ifd CloseChannel(uint32_t lun);

// IFD_POWER_UP (500), IFD_POWER_DOWN (501), IFD_RESET (502). The ATR is copied into `atr` up to
// `*atrLength` bytes; *atrLength receives its length (0 after a power down).
Ifd Power(uint32_t lun, uint32_t action, uint8_t *atr, size_t *atrLength);

// Selects T=0 (1) or T=1 (2).
Ifd SetProtocol(uint32_t lun, uint32_t protocol);

// Sends one APDU under `protocol` (1 or 2); the answer goes into `rx`, *rxLength in: room, out:
// bytes.
Ifd Transmit(uint32_t lun, uint32_t protocol, const uint8_t *tx, size_t txLength, uint8_t *rx, size_t *rxLength);

// True once per channel, for pcscd's own question for the polling function (it asks right
// after the channel opened, before any client can see the reader); false after that and for
// an unknown channel, so a client's SCardGetAttrib learns no code address.
bool TakePollingFunction(uint32_t lun);

// pcscd asks for the stop routine of the polling thread whenever a client disconnects (on that
// client's thread) and when it closes the reader, through the very call a client's
// SCardGetAttrib reaches: the two cannot be told apart, so the routine is handed out as a call
// gate (call_gate.cpp), a jump to `target` alone in a page at a random address that says
// nothing about where the handler's or pcscd's code lies, its file sealed so that nothing can
// make the page writable again. Null where no gate can be made (an unknown machine type, or a
// sealed file or executable memory refused): the handler then hands nothing out.
void *MakeCallGate(void (*target)());
void FreeCallGate(void *gate);

// IFD_ICC_PRESENT or IFD_ICC_NOT_PRESENT from the driver's card state; IFD_ICC_NOT_PRESENT
// whatever the state after a held IS_ABSENT ended, until the next WaitForCardEvent (a card
// replaced between two polls, or a replugged reader, reads to pcscd as gone and then back).
Ifd Presence(uint32_t lun);

// The ATR of the last power up or reset (empty when the card is not powered).
std::vector<uint8_t> LastAtr(uint32_t lun);

// A reader attribute through IOCTL_SMARTCARD_GET_ATTRIBUTE (including the vendor's 0x701F0).
Ifd GetAttribute(uint32_t lun, uint32_t tag, uint8_t *value, size_t *length);

// A client's control request, checked by CheckControl first.
Ifd Control(uint32_t lun, uint32_t code, const uint8_t *input, size_t inputLength, uint8_t *output, size_t outputLength,
            size_t *returned);

// Card tracking for pcscd's polling thread: holds an IS_PRESENT or IS_ABSENT request (kept across
// calls) and waits up to `timeoutMs` for the driver's poll to complete it. Returns kSuccess when
// the card came or went or the wait ended; kNoSuchDevice for an unknown channel.
Ifd WaitForCardEvent(uint32_t lun, int timeoutMs);

// Stops a wait of WaitForCardEvent by cancelling the held request.
Ifd StopCardEvents(uint32_t lun);

// ---- what tests and the log read ----------------------------------------------------------

// Verifier findings seen inside the host since the process started (each one is also logged).
// With $SLOTRW_VERIFIER_FATAL=1 a finding ends the process instead, as in the unit tests.
size_t VerifierFindings();

// Channels open now.
size_t OpenChannels();

// Frees the host and everything the hosted system keeps, for a handler about to be unloaded;
// the next call starts afresh. Only with no channel open and nothing of the system running;
// returns false, freeing nothing, otherwise.
bool ReleaseHost();

// The most readers the driver serves (a third channel is refused).
inline constexpr int kMaxReaders = 2;

}  // namespace ifd
