// The whole driver loaded through DriverEntry into the kernel stand-in, in front of virtual
// readers, with every verifier check on (a finding ends the test program). The reader's port
// window is reached through a gate the tests can close, to hold a request on the wire.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../bounded_wait.h"
#include "clock.h"
#include "device_extension.h"
#include "hal.h"
#include "kernel_control.h"
#include "sim.h"
#include "stack_rig.h"

namespace frametest {

// Port bases the driver is given; each reader itself sits 0x100 higher, behind a HeldPort.
inline constexpr ULONG kPortBase[2] = {0x2E0, 0x320};
inline constexpr ULONG kSimOffset = 0x100;

// Forwards the port window to a reader. While held, a write to the data register (a request
// going on the wire) stops until released; with pollHeld, a status read at DISPATCH_LEVEL (the
// presence poll) does.
class HeldPort : public kernel::PortDevice {
 public:
  HeldPort(sim::Reader &reader, ULONG base) : reader_(reader) { kernel::RegisterPortDevice(base, 2, this); }
  ~HeldPort() override { kernel::UnregisterPortDevice(this); }

  UCHAR ReadPort(ULONG offset) override {
    if (offset == 1 && KeGetCurrentIrql() >= DISPATCH_LEVEL) Stop(pollHeld_, pollStopped_);
    return reader_.ReadPort(offset);
  }
  void WritePort(ULONG offset, UCHAR value) override {
    if (offset == 0) Stop(writeHeld_, writesStopped_);
    reader_.WritePort(offset, value);
  }

  void HoldWrites(bool on) { Set(writeHeld_, on); }
  void HoldPoll(bool on) { Set(pollHeld_, on); }
  // Writers (or polls) stopped right now.
  int WritesStopped() {
    std::lock_guard<std::mutex> guard(lock_);
    return writesStopped_;
  }
  int PollsStopped() {
    std::lock_guard<std::mutex> guard(lock_);
    return pollStopped_;
  }
  // Waits (really) until at least `n` writers, or polls, are stopped; false after 10 s.
  bool WaitWritesStopped(int n) {
    return WaitFor([&] { return writesStopped_ >= n; });
  }
  bool WaitPollStopped() {
    return WaitFor([&] { return pollStopped_ >= 1; });
  }

 private:
  void Stop(bool &held, int &count) {
    std::unique_lock<std::mutex> guard(lock_);
    if (!held) return;
    ++count;
    changed_.notify_all();
    changed_.wait(guard, [&] { return !held; });
    --count;
  }
  void Set(bool &flag, bool on) {
    std::lock_guard<std::mutex> guard(lock_);
    flag = on;
    changed_.notify_all();
  }
  template <typename F>
  bool WaitFor(F done) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(10), done);
  }

  sim::Reader &reader_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool writeHeld_ = false;
  bool pollHeld_ = false;
  int writesStopped_ = 0;
  int pollStopped_ = 0;
};

// The driver's device object in a slot, and its extension.
inline PDEVICE_OBJECT Fdo(int slot) { return kernel::SlotTopDevice(slot); }
inline PDEVICE_EXTENSION Ext(int slot) { return static_cast<PDEVICE_EXTENSION>(Fdo(slot)->DeviceExtension); }

// ULONG as the 4 little-endian bytes of an IOCTL input.
inline std::vector<UCHAR> UlongBytes(ULONG v) { return {UCHAR(v), UCHAR(v >> 8), UCHAR(v >> 16), UCHAR(v >> 24)}; }

// Blocks written by the driver in a trace: runs of bytes to the reader.
inline int BlocksToReader(const std::vector<sim::TraceEntry> &trace) {
  int blocks = 0;
  bool inRun = false;
  for (const sim::TraceEntry &e : trace) {
    const bool to = e.direction == sim::Direction::kToReader;
    if (to && !inRun) ++blocks;
    inRun = to;
  }
  return blocks;
}

// The bytes the driver wrote, in order.
inline std::vector<uint8_t> BytesToReader(const std::vector<sim::TraceEntry> &trace) {
  std::vector<uint8_t> out;
  for (const sim::TraceEntry &e : trace) {
    if (e.direction == sim::Direction::kToReader) out.push_back(e.value);
  }
  return out;
}

inline bool Contains(const std::vector<uint8_t> &haystack, const std::vector<uint8_t> &needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

using testing_support::BoundedThread;
using testing_support::Finish;

// A request sent from a thread of its own: dispatch runs on the sender's thread, so a request
// that waits at the gate or on the wire holds its sender.
class Pending {
 public:
  explicit Pending(std::function<NTSTATUS()> send, std::string what = "a request sent from its own thread")
      : what_(std::move(what)), future_(std::async(std::launch::async, std::move(send))) {}
  // The final status, or nullopt while the request is still outstanding after `ms`.
  std::optional<NTSTATUS> WaitFor(uint32_t ms) {
    if (!result_ && future_.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready)
      result_ = future_.get();
    return result_;
  }
  // The final status; a request that does not end within the bound fails the test by name.
  NTSTATUS Wait() { return Finish(*this, what_); }

 private:
  std::string what_;
  std::future<NTSTATUS> future_;
  std::optional<NTSTATUS> result_;
};

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rigtest::FreshVirtualSystem();
    for (int i = 0; i < 2; ++i) {
      reader_[i] = std::make_unique<sim::Reader>(kPortBase[i] + kSimOffset);
      port_[i] = std::make_unique<HeldPort>(*reader_[i], kPortBase[i]);
      sim::FollowSlotPower(i, reader_[i].get());
    }
    reader_[0]->SetFirmwareVersion(1, 2, 3, 4);
    driver_ = kernel::LoadDriver(DriverEntry, u"slotrw");
    ASSERT_NE(driver_, nullptr);
  }

  void TearDown() override {
    for (auto &p : port_) {
      if (p) {
        p->HoldWrites(false);
        p->HoldPoll(false);
      }
    }
    if (handle_) kernel::CloseDevice(handle_);  // refused when the test closed it already
    handle_.reset();
    kernel::StopPoolFailures();
    for (int slot = 0; slot < kernel::kSlotCount; ++slot) {
      if (kernel::SlotPhysicalDevice(slot) == nullptr) continue;
      kernel::SetBusStatus(slot, IRP_MJ_PNP, std::nullopt, STATUS_SUCCESS);
      kernel::SendPnp(slot, IRP_MN_REMOVE_DEVICE);
    }
    kernel::UnloadDriver(driver_);  // checks that no device, pool, request or key is left
    EXPECT_EQ(kernel::PoolOutstandingWithTag(SLOT_POOL_TAG).blocks, 0u);
    for (BOOLEAN used : UnitInUse) EXPECT_FALSE(used);
    for (int i = 0; i < 2; ++i) sim::FollowSlotPower(i, nullptr);
    port_[0].reset();
    port_[1].reset();
    reader_[0].reset();
    reader_[1].reset();
    kernel::ResetSystem();
  }

  // Adds and starts the reader of `slot` (0 or 1) at its port window.
  NTSTATUS Start(int slot = 0) { return rigtest::PopulateReaderSlot(slot, driver_, kPortBase[slot]); }

  // Lets the presence poll run once (a little over a second of the clock).
  void Poll() { rigtest::PollOnce(); }

  // Starts slot 0 with a card inserted and polled, and opens it.
  void StartWithCard(sim::CardKind kind = sim::CardKind::kT0) {
    reader_[0]->InsertCard(kind);
    ASSERT_EQ(Start(0), STATUS_SUCCESS);
    Poll();
    ASSERT_EQ(Open(), STATUS_SUCCESS);
  }

  // The first enabled reader interface (or the only one), opened into handle_.
  NTSTATUS Open(std::shared_ptr<kernel::UserHandle> *into = nullptr) {
    return rigtest::OpenFirstReader(into ? into : &handle_);
  }

  NTSTATUS Ioctl(ULONG code, const std::vector<UCHAR> &in, std::vector<UCHAR> *out = nullptr, ULONG outLength = 300,
                 const std::shared_ptr<kernel::UserHandle> *handle = nullptr) {
    std::vector<UCHAR> buffer(outLength);
    ULONG returned = 0;
    const NTSTATUS status = kernel::DeviceIoControl(handle ? *handle : handle_, code, in.data(), ULONG(in.size()),
                                                    buffer.data(), outLength, &returned);
    buffer.resize(returned);
    if (out) *out = buffer;
    return status;
  }

  NTSTATUS ColdReset(std::vector<UCHAR> *atr = nullptr) {
    return Ioctl(IOCTL_SMARTCARD_POWER, UlongBytes(SCARD_COLD_RESET), atr, 64);
  }

  NTSTATUS SetProtocol(ULONG mask) { return Ioctl(IOCTL_SMARTCARD_SET_PROTOCOL, UlongBytes(mask), nullptr, 4); }

  // Sends an APDU with the given protocol's header; the response without its header.
  NTSTATUS Transmit(ULONG protocol, const std::vector<UCHAR> &apdu, std::vector<UCHAR> *response) {
    std::vector<UCHAR> in = UlongBytes(protocol);
    const auto length = UlongBytes(8);
    in.insert(in.end(), length.begin(), length.end());
    in.insert(in.end(), apdu.begin(), apdu.end());
    std::vector<UCHAR> out;
    const NTSTATUS status = Ioctl(IOCTL_SMARTCARD_TRANSMIT, in, &out, 8 + 258);
    if (response) response->assign(out.size() > 8 ? out.begin() + 8 : out.end(), out.end());
    return status;
  }

  // A request whose dispatch may block, sent from a thread of its own.
  std::unique_ptr<Pending> Background(ULONG code, const std::vector<UCHAR> &in, ULONG outLength = 64) {
    char what[64];
    std::snprintf(what, sizeof what, "device-control request 0x%lX", static_cast<unsigned long>(code));
    return std::make_unique<Pending>([this, code, in, outLength] { return Ioctl(code, in, nullptr, outLength); }, what);
  }

  // A request that the library holds (card tracking): its dispatch returns at once.
  std::unique_ptr<kernel::AsyncIoControl> StartIoctl(ULONG code, const std::vector<UCHAR> &in, ULONG outLength = 64) {
    return kernel::StartDeviceIoControl(handle_, code, in.data(), ULONG(in.size()), outLength);
  }

  // Device-control requests of the slot's reader in flight (read under its lock).
  LONG IoCount(int slot = 0) {
    PDEVICE_EXTENSION x = Ext(slot);
    KIRQL irql = KfAcquireSpinLock(&x->SpinLock);
    const LONG count = x->IoCount;
    KfReleaseSpinLock(&x->SpinLock, irql);
    return count;
  }

  bool Working(int slot = 0) { return KeReadStateEvent(&Ext(slot)->ReaderWorking) != 0; }

  PDRIVER_OBJECT driver_ = nullptr;
  std::unique_ptr<sim::Reader> reader_[2];
  std::unique_ptr<HeldPort> port_[2];
  std::shared_ptr<kernel::UserHandle> handle_;
};

}  // namespace frametest
