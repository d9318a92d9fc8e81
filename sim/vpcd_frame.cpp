// Framing of the vpcd card protocol and the check of a card's ATR.
#include "vpcd_frame.h"

#include <algorithm>

#include "atr_info.h"

namespace sim {

Bytes VpcdFrame(std::span<const uint8_t> message) {
  const size_t n = std::min<size_t>(message.size(), 0xFFFF);
  Bytes frame;
  frame.reserve(n + 2);
  frame.push_back(static_cast<uint8_t>(n >> 8));
  frame.push_back(static_cast<uint8_t>(n));
  frame.insert(frame.end(), message.begin(), message.begin() + static_cast<ptrdiff_t>(n));
  return frame;
}

size_t VpcdReader::Wanted() const {
  if (buffer_.size() < 2) return 2;
  return 2 + (size_t{buffer_[0]} << 8 | buffer_[1]);
}

size_t VpcdReader::Feed(std::span<const uint8_t> in) {
  size_t taken = 0;
  while (!spoiled_ && taken < in.size()) {
    const size_t wanted = Wanted();
    if (buffer_.size() >= wanted) break;  // a whole frame waits for Take
    const size_t n = std::min(wanted - buffer_.size(), in.size() - taken);
    buffer_.insert(buffer_.end(), in.begin() + static_cast<ptrdiff_t>(taken),
                   in.begin() + static_cast<ptrdiff_t>(taken + n));
    taken += n;
    if (buffer_.size() == 2) {
      const size_t length = Wanted() - 2;
      if (length == 0 || length > max_) {
        spoiled_ = true;
        badLength_ = length;
      }
    }
  }
  return taken;
}

VpcdReader::Next VpcdReader::Take(Bytes *message) {
  if (spoiled_) return badLength_ == 0 ? Next::kEmpty : Next::kOversize;
  if (buffer_.size() < 2 || buffer_.size() < Wanted()) return Next::kNeedMore;
  message->assign(buffer_.begin() + 2, buffer_.end());
  buffer_.clear();
  return Next::kMessage;
}

bool VpcdAtrUsable(const Bytes &atr, std::string *why) {
  if (atr.size() < 2 || atr.size() > 33) {
    *why = "an ATR is 2 to 33 bytes, this one " + std::to_string(atr.size());
    return false;
  }
  if (atr[0] != 0x3B && atr[0] != 0x3F) {
    *why = "TS is neither 3B nor 3F";
    return false;
  }
  const AtrInfo info = ParseAtr(atr);
  if (!info.wellFormed) {
    *why = "its interface or historical bytes are cut short";
    return false;
  }
  // Its length as T0 and the TDs announce it: interface bytes, historical bytes, TCK.
  // TCK is there unless T=0 is the only protocol named.
  size_t length = 2 + (atr[1] & 0x0F);
  bool hasTck = false;
  for (size_t at = 1; at < atr.size();) {
    const uint8_t y = atr[at] >> 4;
    const size_t present = (y & 1) + (y >> 1 & 1) + (y >> 2 & 1) + (y >> 3 & 1);
    length += present;
    if (!(y & 0x8)) break;
    at += present;
    if (at < atr.size() && (atr[at] & 0x0F) != 0) hasTck = true;
  }
  if (hasTck) ++length;
  if (atr.size() != length) {
    *why = std::to_string(atr.size() - length) + " bytes past its end";
    return false;
  }
  // Where a check byte belongs, the bytes from T0 to TCK XOR to zero.
  if (hasTck) {
    uint8_t x = 0;
    for (size_t i = 1; i < atr.size(); ++i) x ^= atr[i];
    if (x != 0) {
      *why = "its check byte TCK is wrong";
      return false;
    }
  }
  return true;
}

}  // namespace sim
