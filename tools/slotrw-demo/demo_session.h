// One virtual reader and the driver's reader link on top of it, run step by step with every
// block on the wire printed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "reader_link.h"
#include "sim.h"

namespace demo {

using Bytes = std::vector<uint8_t>;

// What one step concluded.
struct Verdict {
  bool ok = false;
  std::string text;
};

class Session {
 public:
  // Puts a card of `card` kind into a fresh virtual reader and wires the driver's records to it.
  explicit Session(sim::CardKind card);
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  // Runs one step: prints its title, the blocks it put on the wire and its verdict.
  bool Step(const std::string &title, const std::function<Verdict()> &body);

  // Issues a reader command with `payload` staged for commands 0 and 8.
  NTSTATUS Command(ULONG number, const Bytes &payload = {});
  // The reader's status byte and the answer data behind it, after a successful command.
  uint8_t ReaderStatus() const;
  Bytes Data() const;
  UCHAR SendSequence() const;
  UCHAR ReceiveSequence() const;

  sim::Reader &Reader() { return *reader_; }

 private:
  std::unique_ptr<sim::Reader> reader_;
  std::unique_ptr<READER_EXTENSION> readerExtension_;
  std::unique_ptr<SMARTCARD_EXTENSION> smartcard_;
  int steps_ = 0;
};

// "0xC00000B5 (STATUS_IO_TIMEOUT)" style text.
std::string StatusText(NTSTATUS status);

}  // namespace demo
