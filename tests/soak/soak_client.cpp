/*
 * Builds the soak's echo APDUs with the answer each must get, and runs the client's requests
 * through kernel::DeviceIoControl on the shared handle. Every request passes through Ioctl, and
 * SetProtocol and State read a ULONG back only when exactly four bytes return. Transact prefixes
 * each APDU with an 8-byte header (the protocol, then the length 8) and, over T=0, follows a 61xx
 * answer with one GET RESPONSE.
 */
#include "soak_client.h"

#include <cstring>

#include "smclib.h"

namespace soak {
namespace {

// Little-endian: 0x01020304 gives 04 03 02 01.
Bytes Ulong(ULONG v) { return {UCHAR(v), UCHAR(v >> 8), UCHAR(v >> 16), UCHAR(v >> 24)}; }

// The card application's fill pattern for an echo asked for with Le only.
Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i);
  return b;
}

Bytes WithSw(Bytes data, uint8_t sw1, uint8_t sw2) {
  data.push_back(sw1);
  data.push_back(sw2);
  return data;
}

}  // namespace

Exchange MakeExchange(std::mt19937_64 &random, bool t1) {
  Exchange e;
  e.command = {0x80, 0xEC, 0x00, 0x00};
  const int shape = int(random() % 3);
  if (shape == 0) {
    // Le only: 1 to 256 bytes of the pattern (Le 00 asks for 256).
    const size_t le = 1 + random() % 256;
    // Le 256 is sent as 00, because 256 & 0xFF is 0.
    e.command.push_back(uint8_t(le & 0xFF));
    e.expected = WithSw(Pattern(le), 0x90, 0x00);
    return e;
  }
  const size_t lc = 1 + random() % 255;
  Bytes data(lc);
  for (auto &b : data) b = uint8_t(random());
  e.command.push_back(uint8_t(lc));
  e.command.insert(e.command.end(), data.begin(), data.end());
  // Over T=1 the echo needs Le to send its data back; over T=0 it comes through GET RESPONSE.
  if (shape == 2 || t1) e.command.push_back(0x00);
  e.expected = WithSw(data, 0x90, 0x00);
  return e;
}

NTSTATUS Client::Ioctl(ULONG code, const Bytes &in, Bytes *out, ULONG outLength) {
  Bytes buffer(outLength);
  ULONG returned = 0;
  const NTSTATUS status =
      kernel::DeviceIoControl(handle_, code, in.data(), ULONG(in.size()), buffer.data(), outLength, &returned);
  // The buffer is cut to the returned count, so a failed request still hands back whatever bytes
  // it reported.
  buffer.resize(returned);
  if (out) *out = std::move(buffer);
  return status;
}

NTSTATUS Client::ColdReset(Bytes *atr) { return Ioctl(IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), atr, 64); }

NTSTATUS Client::SetProtocol(ULONG mask, ULONG *chosen) {
  Bytes out;
  const NTSTATUS status = Ioctl(IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(mask), &out, 4);
  if (chosen && out.size() == 4) memcpy(chosen, out.data(), 4);
  return status;
}

NTSTATUS Client::State(ULONG *state) {
  Bytes out;
  const NTSTATUS status = Ioctl(IOCTL_SMARTCARD_GET_STATE, {}, &out, 4);
  if (state && out.size() == 4) memcpy(state, out.data(), 4);
  return status;
}

Outcome Client::Transact(ULONG protocol, const Bytes &command) {
  Outcome o;
  Bytes apdu = command;
  // At most two requests: if GET RESPONSE itself answers 61xx, that answer is returned as it
  // stands.
  for (int step = 0; step < 2; ++step) {
    Bytes in = Ulong(protocol);
    const Bytes length = Ulong(8);
    in.insert(in.end(), length.begin(), length.end());
    in.insert(in.end(), apdu.begin(), apdu.end());
    Bytes out;
    o.status = Ioctl(IOCTL_SMARTCARD_TRANSMIT, in, &out, 8 + 258);
    if (o.status != STATUS_SUCCESS) return o;
    // Skips the 8-byte header; an answer of 8 bytes or fewer leaves the answer empty.
    o.answer.assign(out.size() > 8 ? out.begin() + 8 : out.end(), out.end());
    const size_t n = o.answer.size();
    if (protocol != SCARD_PROTOCOL_T0 || n != 2 || o.answer[0] != 0x61) return o;
    apdu = {0x00, 0xC0, 0x00, 0x00, o.answer[1]};
  }
  return o;
}

}  // namespace soak
