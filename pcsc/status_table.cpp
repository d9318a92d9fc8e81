// NTSTATUS values to handler answers, in one table, and the names the log shows.
#include <cstdio>
#include <iterator>

#include "ifd_host.h"
#include "nt_status.h"

namespace ifd {
namespace {

// One table entry: the status, its constant's name as spelled in the source, and the handler
// answer it maps to.
struct Row {
  NTSTATUS status;
  const char *name;
  Ifd ifd;
};

// Stringizing the status argument gives each row a name that always matches its constant.
#define ROW(s, code) \
  { s, #s, Ifd::code }
// Find stops at the first matching row, so if two constants share a value the earlier row decides
// both name and answer; a status absent from the table is logged in hex and answered as
// kCommunicationError.
constexpr Row kRows[] = {
    ROW(STATUS_SUCCESS, kSuccess),
    ROW(STATUS_PENDING, kCommunicationError),
    ROW(STATUS_TIMEOUT, kResponseTimeout),
    ROW(STATUS_IO_TIMEOUT, kResponseTimeout),
    ROW(STATUS_CANCELLED, kCommunicationError),
    ROW(STATUS_UNSUCCESSFUL, kCommunicationError),
    ROW(STATUS_PARITY_ERROR, kCommunicationError),
    ROW(STATUS_DEVICE_DATA_ERROR, kCommunicationError),
    ROW(STATUS_INVALID_DEVICE_STATE, kCommunicationError),
    ROW(STATUS_DEVICE_BUSY, kCommunicationError),
    ROW(STATUS_INSUFFICIENT_RESOURCES, kCommunicationError),
    ROW(STATUS_NO_MEMORY, kCommunicationError),
    ROW(STATUS_NOT_SUPPORTED, kNotSupported),
    ROW(STATUS_NOT_IMPLEMENTED, kNotSupported),
    ROW(STATUS_INVALID_DEVICE_REQUEST, kNotSupported),
    ROW(STATUS_INVALID_PARAMETER, kCommunicationError),
    ROW(STATUS_INVALID_BUFFER_SIZE, kCommunicationError),
    ROW(STATUS_BUFFER_TOO_SMALL, kErrorInsufficientBuffer),
    ROW(STATUS_BUFFER_OVERFLOW, kErrorInsufficientBuffer),
    ROW(STATUS_NO_MEDIA, kIccNotPresent),
    ROW(STATUS_NO_MEDIA_IN_DEVICE, kIccNotPresent),
    ROW(STATUS_UNRECOGNIZED_MEDIA, kCommunicationError),
    ROW(STATUS_DEVICE_NOT_CONNECTED, kNoSuchDevice),
    ROW(STATUS_DEVICE_REMOVED, kNoSuchDevice),
    ROW(STATUS_DELETE_PENDING, kNoSuchDevice),
    ROW(STATUS_NO_SUCH_DEVICE, kNoSuchDevice),
    ROW(STATUS_INVALID_HANDLE, kNoSuchDevice),
    ROW(STATUS_ACCESS_DENIED, kCommunicationError),
    ROW(STATUS_SHARING_VIOLATION, kCommunicationError),
    ROW(STATUS_POWER_STATE_INVALID, kCommunicationError),
};
#undef ROW

// Linear scan over the thirty rows; the cast compares both sides as unsigned 32-bit values, so
// statuses with the top bit set match the caller's value.
const Row *Find(uint32_t status) {
  for (const Row &r : kRows) {
    if (static_cast<uint32_t>(r.status) == status) return &r;
  }
  return nullptr;
}

}  // namespace

std::string StatusName(uint32_t status) {
  if (const Row *r = Find(status)) return r->name;
  char text[16];
  // Unknown statuses print as eight hex digits, e.g. 0x1234 gives "0x00001234"; its 11 characters
  // with the terminator fit the 16-byte buffer.
  std::snprintf(text, sizeof text, "0x%08X", status);
  return text;
}

Ifd ToIfd(uint32_t status, Op op) {
  const Row *r = Find(status);
  Ifd code = r ? r->ifd : Ifd::kCommunicationError;
  // Success, absent card, gone device and short buffer pass through for every op; only the other
  // answers are recast below. Example: STATUS_DEVICE_BUSY under Op::kPower becomes
  // kErrorPowerAction, while STATUS_TIMEOUT stays kResponseTimeout.
  if (code == Ifd::kSuccess || code == Ifd::kIccNotPresent || code == Ifd::kNoSuchDevice ||
      code == Ifd::kErrorInsufficientBuffer) {
    return code;
  }
  switch (op) {
    case Op::kPower: return code == Ifd::kResponseTimeout ? code : Ifd::kErrorPowerAction;
    case Op::kProtocol:
      // pcscd takes IFD_NOT_SUPPORTED as "keep the default protocol": a refused PPS must not
      // read like that.
      return Ifd::kErrorPtsFailure;
    // A refused attribute reads as an unknown tag; other failures keep their mapped code.
    case Op::kAttribute: return code == Ifd::kNotSupported ? Ifd::kErrorTag : code;
    case Op::kGeneral: break;
  }
  return code;
}

const char *IfdName(Ifd code) {
  switch (code) {
    case Ifd::kSuccess: return "IFD_SUCCESS";
    case Ifd::kErrorTag: return "IFD_ERROR_TAG";
    case Ifd::kErrorSetFailure: return "IFD_ERROR_SET_FAILURE";
    case Ifd::kErrorValueReadOnly: return "IFD_ERROR_VALUE_READ_ONLY";
    case Ifd::kErrorPtsFailure: return "IFD_ERROR_PTS_FAILURE";
    case Ifd::kErrorNotSupported: return "IFD_ERROR_NOT_SUPPORTED";
    case Ifd::kProtocolNotSupported: return "IFD_PROTOCOL_NOT_SUPPORTED";
    case Ifd::kErrorPowerAction: return "IFD_ERROR_POWER_ACTION";
    case Ifd::kCommunicationError: return "IFD_COMMUNICATION_ERROR";
    case Ifd::kResponseTimeout: return "IFD_RESPONSE_TIMEOUT";
    case Ifd::kNotSupported: return "IFD_NOT_SUPPORTED";
    case Ifd::kIccPresent: return "IFD_ICC_PRESENT";
    case Ifd::kIccNotPresent: return "IFD_ICC_NOT_PRESENT";
    case Ifd::kNoSuchDevice: return "IFD_NO_SUCH_DEVICE";
    case Ifd::kErrorInsufficientBuffer: return "IFD_ERROR_INSUFFICIENT_BUFFER";
  }
  // Reached only for a value outside the listed enumerators, such as one cast in from an integer.
  return "IFD_?";
}

}  // namespace ifd
