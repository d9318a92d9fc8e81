// The scripted reader's port window.
#include "scripted_reader.h"

#include "clock.h"
#include "reader_extension.h"

namespace linktest {

// The LRC is the XOR of NAD, PCB, LEN and every INF byte, so the XOR over a whole block, LRC
// included, is 0.
Bytes MakeBlock(uint8_t nad, uint8_t pcb, const Bytes &inf) {
  Bytes block;
  block.reserve(inf.size() + 4);
  block.push_back(nad);
  block.push_back(pcb);
  block.push_back(static_cast<uint8_t>(inf.size()));
  for (uint8_t b : inf) block.push_back(b);
  uint8_t lrc = 0;
  for (uint8_t b : block) lrc ^= b;
  block.push_back(lrc);
  return block;
}

// The uint8_t cast wraps the values: Counting(3, 0xFE) gives FE FF 00.
Bytes Counting(size_t n, uint8_t first) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

// Claims two ports at kBase; the destructor gives them back.
ScriptedReader::ScriptedReader() { kernel::RegisterPortDevice(kBase, 2, this); }

ScriptedReader::~ScriptedReader() { kernel::UnregisterPortDevice(this); }

void ScriptedReader::Queue(Reply reply) {
  std::lock_guard<std::mutex> guard(lock_);
  script_.push_back(std::move(reply));
}

void ScriptedReader::Queue(Bytes bytes, uint64_t delayUs) { Queue(Reply(std::move(bytes), delayUs)); }

// Unlike Queue, replaces any unread bytes at once instead of waiting for a driver block.
void ScriptedReader::Present(Reply reply) {
  std::lock_guard<std::mutex> guard(lock_);
  Release(reply);
}

void ScriptedReader::ForceStatus(uint8_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  forced_ = true;
  forcedStatus_ = value;
}

void ScriptedReader::BusyAfterWrites(size_t writes) {
  std::lock_guard<std::mutex> guard(lock_);
  busyAfter_ = writes;
}

std::vector<Bytes> ScriptedReader::Blocks() const {
  std::lock_guard<std::mutex> guard(lock_);
  return blocks_;
}

Bytes ScriptedReader::Unfinished() const {
  std::lock_guard<std::mutex> guard(lock_);
  return current_;
}

std::vector<uint64_t> ScriptedReader::BlockTimes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return blockTimes_;
}

size_t ScriptedReader::DataReads() const {
  std::lock_guard<std::mutex> guard(lock_);
  return dataReads_;
}

size_t ScriptedReader::Writes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return writes_;
}

size_t ScriptedReader::Pending() const {
  std::lock_guard<std::mutex> guard(lock_);
  return out_.size();
}

// Discards unread bytes. Only the byte at gapBefore carries a gap, and the first byte's delay
// counts from the moment of release.
void ScriptedReader::Release(const Reply &reply) {
  out_.clear();
  for (size_t i = 0; i < reply.bytes.size(); ++i) {
    out_.push_back(Out{reply.bytes[i], reply.parity.count(i) != 0, i == reply.gapBefore ? reply.gapUs : 0});
  }
  frontReadyUs_ = kernel::ClockNowUs() + reply.delayUs;
}

// A data read with nothing ready returns 0 and still counts. A taken byte latches its parity flag
// and sets the next byte's ready time to now plus that byte's gap, so gaps count from the previous
// read.
UCHAR ScriptedReader::ReadPort(ULONG offset) {
  std::lock_guard<std::mutex> guard(lock_);
  const uint64_t now = kernel::ClockNowUs();
  if (offset == READER_DATA_REGISTER) {
    ++dataReads_;
    if (out_.empty() || now < frontReadyUs_) return 0x00;  // nothing waiting: a stale latch
    const Out byte = out_.front();
    out_.pop_front();
    parityLatched_ = byte.parity;
    if (!out_.empty()) frontReadyUs_ = now + out_.front().gapUs;
    return byte.value;
  }
  // A forced value bypasses everything, including clearing the parity latch.
  if (forced_) return forcedStatus_;
  uint8_t status = 0;
  if (!out_.empty() && now >= frontReadyUs_) status |= READER_STATUS_DATA_READY;
  // busyAfter_ starts at SIZE_MAX, so BUSY never shows unless BusyAfterWrites set it.
  if (writes_ >= busyAfter_) status |= READER_STATUS_BUSY;
  if (parityLatched_) status |= READER_STATUS_PARITY_ERROR;
  // The parity error is reported by one status read only.
  parityLatched_ = false;
  return status;
}

void ScriptedReader::WritePort(ULONG offset, UCHAR value) {
  std::lock_guard<std::mutex> guard(lock_);
  if (offset != READER_DATA_REGISTER) return;
  ++writes_;
  // A new block from the driver makes the reader forget what it had not yet handed over.
  if (current_.empty()) out_.clear();
  current_.push_back(value);
  // A block ends when its length reaches LEN + 4. For example, 12 00 02 D0 C0 00 completes at its
  // sixth byte.
  if (current_.size() >= 3 && current_.size() == static_cast<size_t>(current_[2]) + 4) {
    blocks_.push_back(current_);
    blockTimes_.push_back(kernel::ClockNowUs());
    current_.clear();
    // With an empty script the block gets no reply.
    if (!script_.empty()) {
      Reply reply = std::move(script_.front());
      script_.pop_front();
      Release(reply);
    }
  }
}

}  // namespace linktest
