// What the soak's client does and knows: the APDUs it sends to the virtual reader's card
// application (echoes of mixed lengths), the answer each one must get, one transaction as a PC/SC
// client runs it (GET RESPONSE after 61xx over T=0), and the session steps (power, protocol).
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "kernel_control.h"
#include "wdm.h"

namespace soak {

using Bytes = std::vector<uint8_t>;

// One command APDU and the whole answer (data and SW1 SW2) the card application gives it.
struct Exchange {
  Bytes command;
  Bytes expected;
};

// An echo of a random shape: Le only (1 to 256 bytes back), data only, or data and Le (T=1 always
// adds Le to data, which is how that card gives it back; over T=0 it comes through GET RESPONSE).
Exchange MakeExchange(std::mt19937_64 &random, bool t1);

// The outcome of one transaction through the driver.
struct Outcome {
  NTSTATUS status = 0;  // the first failing request's status, or STATUS_SUCCESS
  Bytes answer;         // the final answer (data and SW1 SW2) when status is STATUS_SUCCESS
};

class Client {
 public:
  explicit Client(std::shared_ptr<kernel::UserHandle> handle) : handle_(std::move(handle)) {}

  // IOCTL_SMARTCARD_POWER with a cold reset; the ATR in *atr.
  NTSTATUS ColdReset(Bytes *atr = nullptr);
  // IOCTL_SMARTCARD_SET_PROTOCOL with the mask; the protocol chosen in *chosen.
  NTSTATUS SetProtocol(ULONG mask, ULONG *chosen = nullptr);
  // One APDU as a client sends it: over T=0 a 61xx answer is followed by GET RESPONSE.
  Outcome Transact(ULONG protocol, const Bytes &command);
  // IOCTL_SMARTCARD_GET_STATE.
  NTSTATUS State(ULONG *state);

 private:
  NTSTATUS Ioctl(ULONG code, const Bytes &in, Bytes *out, ULONG outLength);
  std::shared_ptr<kernel::UserHandle> handle_;
};

}  // namespace soak
