// The card side of the vpcd protocol as the slot hears it: every message either way is two
// length bytes (high byte first) and that many bytes. From the reader, one byte is a control
// code and anything longer a command APDU; the card answers the ATR request and each APDU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "sim.h"

namespace sim {

inline constexpr uint8_t kVpcdPowerOff = 0x00;
inline constexpr uint8_t kVpcdPowerOn = 0x01;
inline constexpr uint8_t kVpcdReset = 0x02;
inline constexpr uint8_t kVpcdAtr = 0x04;
inline constexpr uint16_t kVpcdDefaultPort = 35963;

// The longest message a card may send this reader: it sends short APDUs only, so a response
// is at most 256 data bytes and SW1 SW2 (an ATR is 33 bytes at most).
inline constexpr size_t kVpcdMaxCardMessage = 258;

// `message` with its length in front (at most 0xFFFF bytes; longer is cut).
Bytes VpcdFrame(std::span<const uint8_t> message);

// Cuts a byte stream from a card into messages. It keeps at most one frame in hand, so a peer
// cannot make it hold more than its limit; a length over the limit or a message of no bytes
// spoils the stream for good (what follows cannot be framed any more).
class VpcdReader {
 public:
  enum class Next { kMessage, kNeedMore, kEmpty, kOversize };

  explicit VpcdReader(size_t maxMessage = kVpcdMaxCardMessage) : max_(maxMessage) {}

  // Takes bytes from `in` up to the end of the frame in hand; returns how many it took.
  size_t Feed(std::span<const uint8_t> in);
  // A whole message when there is one (moved into `message`), or why there is none.
  Next Take(Bytes *message);
  // The length field that spoiled the stream (with kOversize or kEmpty).
  size_t BadLength() const { return badLength_; }
  // Bytes of an unfinished frame in hand.
  size_t Pending() const { return buffer_.size(); }

 private:
  size_t Wanted() const;

  size_t max_;
  Bytes buffer_;
  bool spoiled_ = false;
  size_t badLength_ = 0;
};

// True when `atr` is one a reader can take from a card: TS 3B or 3F, 2 to 33 bytes, every
// interface byte it announces present, its historical bytes and (when any protocol but T=0 is
// named) the check byte TCK, which must be right. `why` says what is wrong otherwise.
bool VpcdAtrUsable(const Bytes &atr, std::string *why);

}  // namespace sim
