// Running steps against the virtual reader and printing what crossed the wire.
#include "demo_session.h"

#include <chrono>
#include <cstdio>

#include "clock.h"
#include "wire_view.h"

namespace demo {

// Formats the status as eight hex digits and adds its name when the table lists it, for example
// "0x00000000 (STATUS_SUCCESS)".
std::string StatusText(NTSTATUS status) {
  struct Name {
    NTSTATUS status;
    const char *name;
  };
  static const Name kNames[] = {
      {STATUS_SUCCESS, "STATUS_SUCCESS"},
      {STATUS_IO_TIMEOUT, "STATUS_IO_TIMEOUT"},
      {STATUS_PARITY_ERROR, "STATUS_PARITY_ERROR"},
      {STATUS_INVALID_DEVICE_STATE, "STATUS_INVALID_DEVICE_STATE"},
      {STATUS_DEVICE_DATA_ERROR, "STATUS_DEVICE_DATA_ERROR"},
      {STATUS_BUFFER_TOO_SMALL, "STATUS_BUFFER_TOO_SMALL"},
      {STATUS_BUFFER_OVERFLOW, "STATUS_BUFFER_OVERFLOW"},
  };
  char text[64];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
  std::string out = text;
  for (const Name &n : kNames) {
    if (n.status == status) return out + " (" + n.name + ")";
  }
  return out;
}

// The reader is created first so its port base can go into the extension. The card is inserted
// only once the extensions are linked.
Session::Session(sim::CardKind card)
    : reader_(std::make_unique<sim::Reader>()),
      readerExtension_(std::make_unique<READER_EXTENSION>()),
      smartcard_(std::make_unique<SMARTCARD_EXTENSION>()) {
  readerExtension_->IoBase = reader_->PortBase();
  readerExtension_->ReaderPowerState = SLOT_READER_WORKING;
  KeInitializeEvent(&readerExtension_->DelayEvent, SynchronizationEvent, FALSE);
  smartcard_->ReaderExtension = readerExtension_.get();
  reader_->InsertCard(card);
}

Session::~Session() = default;

bool Session::Step(const std::string &title, const std::function<Verdict()> &body) {
  std::printf("\n[%d] %s\n", ++steps_, title.c_str());
  // The trace and wire time are cleared first, so only this step's traffic is printed and
  // measured.
  reader_->ClearTrace();
  reader_->ClearWireTime();
  const uint64_t startUs = kernel::ClockNowUs();
  const auto wallStart = std::chrono::steady_clock::now();
  const Verdict verdict = body();
  const double wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wallStart).count();
  const sim::WireTime wire = reader_->GetWireTime();
  // Block times are printed relative to startUs, the kernel clock when the step began.
  for (const WireBlock &block : SplitBlocks(reader_->Trace(), reader_->GetTiming())) {
    std::printf("%s\n", FormatBlock(block, startUs).c_str());
  }
  std::printf("  => %s: %s\n", verdict.ok ? "ok" : "FAILED", verdict.text.c_str());
  // The reader's own account of the wire (bytes at its pace, its firmware and the card's work)
  // beside what the step took on this machine: the difference is the host's share.
  if (wire.blocks > 0) {
    std::printf("     wire %.3f ms for %llu exchange%s as the reader models it, %.3f ms taken\n",
                static_cast<double>(wire.us) / 1000.0, static_cast<unsigned long long>(wire.blocks),
                wire.blocks == 1 ? "" : "s", wallMs);
  } else {
    std::printf("     nothing on the wire, %.3f ms taken\n", wallMs);
  }
  std::fflush(stdout);
  // Returns the verdict, so a caller can stop at the first failed step.
  return verdict.ok;
}

NTSTATUS Session::Command(ULONG number, const Bytes &payload) {
  // A payload larger than SendBlock is refused with STATUS_BUFFER_TOO_SMALL, and the reader is
  // never called.
  if (payload.size() > sizeof(readerExtension_->SendBlock)) return STATUS_BUFFER_TOO_SMALL;
  std::copy(payload.begin(), payload.end(), readerExtension_->SendBlock);
  readerExtension_->SendLength = static_cast<ULONG>(payload.size());
  return SlotReaderCommand(number, smartcard_.get());
}

// Returns 0xFF when the answer is too short to hold the status byte.
uint8_t Session::ReaderStatus() const {
  return readerExtension_->ReceiveLength > SLOT_ANSWER_STATUS ? readerExtension_->ReceiveBlock[SLOT_ANSWER_STATUS]
                                                              : 0xFF;
}

// Returns the bytes from SLOT_ANSWER_DATA to the received length, or nothing when the answer ends
// at or before that offset.
Bytes Session::Data() const {
  const ULONG length = readerExtension_->ReceiveLength;
  if (length <= SLOT_ANSWER_DATA) return {};
  return Bytes(readerExtension_->ReceiveBlock + SLOT_ANSWER_DATA, readerExtension_->ReceiveBlock + length);
}

UCHAR Session::SendSequence() const { return readerExtension_->SendSequence; }
UCHAR Session::ReceiveSequence() const { return readerExtension_->ReceiveSequence; }

}  // namespace demo
