// A reader's records wired to the scripted reader, on the virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "clock.h"
#include "reader_link.h"
#include "scripted_reader.h"

namespace linktest {

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel::UseVirtualClock();
    kernel::ClockSetPortCostUs(1);
    reader_ = std::make_unique<ScriptedReader>();
    readerExtension_ = std::make_unique<READER_EXTENSION>();
    smartcard_ = std::make_unique<SMARTCARD_EXTENSION>();
    readerExtension_->IoBase = ScriptedReader::kBase;
    readerExtension_->ReaderPowerState = SLOT_READER_WORKING;
    KeInitializeEvent(&readerExtension_->DelayEvent, SynchronizationEvent, FALSE);
    smartcard_->ReaderExtension = readerExtension_.get();
  }
  void TearDown() override {
    reader_.reset();
    kernel::ClockSetPortCostUs(1);
  }

  PSMARTCARD_EXTENSION sc() { return smartcard_.get(); }
  READER_EXTENSION &rx() { return *readerExtension_; }
  ScriptedReader &reader() { return *reader_; }

  // Puts a block into SendBlock/SendLength.
  void Stage(const Bytes &bytes) {
    std::copy(bytes.begin(), bytes.end(), rx().SendBlock);
    rx().SendLength = static_cast<ULONG>(bytes.size());
  }
  // The answer left in ReceiveBlock.
  Bytes Answer() { return Bytes(rx().ReceiveBlock, rx().ReceiveBlock + rx().ReceiveLength); }
  // Whole milliseconds of virtual time since `startUs`.
  static uint64_t MsSince(uint64_t startUs) { return (kernel::ClockNowUs() - startUs) / 1000; }

 private:
  std::unique_ptr<ScriptedReader> reader_;
  std::unique_ptr<READER_EXTENSION> readerExtension_;
  std::unique_ptr<SMARTCARD_EXTENSION> smartcard_;
};

}  // namespace linktest
