// The fault soak: the whole driver, loaded into the kernel stand-in on the virtual clock, in
// front of a virtual reader whose card answers a stream of APDUs (T=0 and T=1, mixed lengths).
// About one exchange in a hundred is hit by a seeded random reader fault. Every answer must be
// the right one or a clean error; after an error the client's retry (powering the card again when
// it has to, putting a pulled card back) must get the right one. Nothing may be answered wrongly,
// and no pool block, request or remove-lock reference may be left over, nor may the process heap
// keep growing.
//
// SLOTRW_SOAK_APDUS sets the number of APDUs (default 3000; the long run is 100000) and
// SLOTRW_SOAK_SEED the seed (default: from the time); the seed is printed, and repeats the run.
#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <random>
#include <string>

#include "clock.h"
#include "device_extension.h"
#include "kernel_control.h"
#include "sim.h"
#include "soak_client.h"
#include "stack_rig.h"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (GCC installs no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using soak::Bytes;

uint64_t EnvNumber(const char *name, uint64_t fallback) {
  const char *v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 0);
}

// Bytes the process has allocated and not freed (the sanitizer's allocator keeps its own count).
size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// Heap the run may gain after its warm-up without counting as growth: the fault and error
// tables and the allocator's own rounding.
constexpr size_t kHeapSlack = 32 * 1024;

std::string StatusText(NTSTATUS status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", unsigned(status));
  return text;
}

// The faults of the virtual reader's list the soak draws from, with their arguments drawn too.
struct FaultPick {
  const char *name;
  sim::Fault fault;
  bool pullsCard = false;
};

FaultPick DrawFault(std::mt19937_64 &random) {
  using sim::Fault;
  using sim::FaultKind;
  switch (random() % 11) {
    case 0: return {"damaged byte (LRC)", Fault::Of(FaultKind::kBadLrc)};
    case 1: return {"lost byte", Fault::Of(FaultKind::kGap).Index(uint32_t(1 + random() % 6)).Us(150000)};
    case 2: return {"stuck busy", Fault::Of(FaultKind::kStuckBusy).Us(10000 + random() % 3000000)};
    case 3: return {"gap", Fault::Of(FaultKind::kGap).Index(uint32_t(random() % 8)).Us(random() % 120000)};
    case 4: return {"parity", Fault::Of(FaultKind::kParity).Index(uint32_t(random() % 8))};
    case 5: return {"WTX storm", Fault::Of(FaultKind::kWtx).Count(uint32_t(5 + random() % 40))};
    case 6: return {"card pulled", Fault::Of(FaultKind::kPullCard), true};
    case 7: return {"no reply", Fault::Of(FaultKind::kNoReply).Count(uint32_t(1 + random() % 3))};
    case 8: return {"R-block with error", Fault::Of(FaultKind::kRError).Count(uint32_t(1 + random() % 3))};
    case 9: return {"damaged NAD", Fault::Of(FaultKind::kBadNad)};
    default: return {"mute card", Fault::Of(FaultKind::kMuteCard)};
  }
}

class FaultSoak : public ::testing::Test {
 protected:
  void SetUp() override {
    rigtest::StackOptions options;
    options.entry = DriverEntry;
    options.name = u"slotrw";
    // The driver polls the status register while the card works; a port access of 4 us (a slow
    // bus) keeps the number of polls per APDU, and so the soak's run time, down without changing
    // any time limit it meets.
    options.portCostUs = 4;
    options.traceLimit = 256;
    const char *failed = stack_.Start(options);
    ASSERT_EQ(failed, nullptr) << failed;
    client_ = std::make_unique<soak::Client>(stack_.handle());
  }

  void TearDown() override {
    if (stack_.handle()) kernel::CloseDevice(stack_.handle());
    stack_.handle().reset();
    // Removal waits for every remove-lock reference: a leaked one would hold it for ever.
    if (kernel::SlotPhysicalDevice(0) != nullptr) {
      auto removal = std::async(std::launch::async, [] { return kernel::RemoveSlot(0); });
      ASSERT_EQ(removal.wait_for(std::chrono::seconds(60)), std::future_status::ready)
          << "removal did not finish: a remove-lock reference or a request was left behind";
      EXPECT_EQ(removal.get(), STATUS_SUCCESS);
    }
    stack_.Stop();  // the driver unloaded: checks that no device, pool, request or key is left
    kernel::ClockSetPortCostUs(1);
    kernel::ResetSystem();
  }

  void Poll() { rigtest::PollOnce(); }

  PDEVICE_EXTENSION Ext() { return static_cast<PDEVICE_EXTENSION>(kernel::SlotTopDevice(0)->DeviceExtension); }

  LONG IoCount() {
    KIRQL irql = KfAcquireSpinLock(&Ext()->SpinLock);
    const LONG n = Ext()->IoCount;
    KfReleaseSpinLock(&Ext()->SpinLock, irql);
    return n;
  }

  // A new card of a random kind in the slot, seen by the poll, powered, its protocol selected.
  // Returns false when the session could not be set up even with the reader left alone.
  bool NewSession(std::mt19937_64 &random) {
    const int pick = int(random() % 3);
    const sim::CardKind kind = pick == 0 ? sim::CardKind::kT0 : pick == 1 ? sim::CardKind::kT1 : sim::CardKind::kDual;
    kind_ = kind;
    protocol_ = kind == sim::CardKind::kT0   ? SCARD_PROTOCOL_T0
                : kind == sim::CardKind::kT1 ? SCARD_PROTOCOL_T1
                                             : (random() % 2 ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1);
    return PutBack();
  }

  // The same card back in the slot, seen by the poll, powered, the same protocol selected.
  bool PutBack() {
    stack_.reader().InsertCard(kind_);
    Poll();
    return PowerAndSelect();
  }

  bool PowerAndSelect() {
    NTSTATUS status = client_->ColdReset();
    if (status != STATUS_SUCCESS) {
      ADD_FAILURE() << "cold reset with no fault scripted: " << StatusText(status);
      return false;
    }
    ULONG chosen = 0;
    status = client_->SetProtocol(protocol_, &chosen);
    if (status != STATUS_SUCCESS || chosen != protocol_) {
      ADD_FAILURE() << "protocol selection with no fault scripted: " << StatusText(status);
      return false;
    }
    return true;
  }

  rigtest::OneReaderStack stack_;
  std::unique_ptr<soak::Client> client_;
  sim::CardKind kind_ = sim::CardKind::kT0;
  ULONG protocol_ = SCARD_PROTOCOL_T0;
};

TEST_F(FaultSoak, EveryAnswerRightOrACleanErrorThatARetryMends) {
  const uint64_t apdus = EnvNumber("SLOTRW_SOAK_APDUS", 3000);
  const uint64_t seed =
      EnvNumber("SLOTRW_SOAK_SEED", uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::printf("fault soak: %llu APDUs, seed %llu (SLOTRW_SOAK_SEED=%llu repeats this run)\n", (unsigned long long)apdus,
              (unsigned long long)seed, (unsigned long long)seed);
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 random(seed);

  ASSERT_TRUE(NewSession(random));
  const kernel::PoolUsage baseline = kernel::PoolOutstanding();

  std::map<std::string, uint64_t> faults, errors;
  // The process heap is sampled once the run has warmed up (the first sessions, the trace ring
  // and the tables above have reached their size) and again at the end.
  const uint64_t warmUp = apdus / 10;
  size_t heapAfterWarmUp = 0;
  uint64_t right = 0, mended = 0, sessions = 1, t0 = 0, t1 = 0, wrong = 0;
  for (uint64_t n = 0; n < apdus && wrong == 0; ++n) {
    if (n == warmUp) heapAfterWarmUp = HeapInUse();
    const bool isT1 = protocol_ == SCARD_PROTOCOL_T1;
    (isT1 ? t1 : t0)++;
    const soak::Exchange e = soak::MakeExchange(random, isT1);
    bool pulled = false;
    std::string fault = "none";
    if (random() % 100 == 0) {
      const FaultPick f = DrawFault(random);
      ++faults[f.name];
      fault = f.name;
      pulled = f.pullsCard;
      stack_.reader().AddFault(f.fault);
    }
    soak::Outcome o = client_->Transact(protocol_, e.command);
    if (o.status == STATUS_SUCCESS) {
      if (o.answer != e.expected) {
        ++wrong;
        ADD_FAILURE() << "APDU " << n << " (seed " << seed << ", T=" << (isT1 ? 1 : 0) << ", fault " << fault
                      << ") answered wrongly: " << sim::HexString(e.command) << " -> " << sim::HexString(o.answer)
                      << ", expected " << sim::HexString(e.expected);
      } else {
        ++right;
      }
      // A fault that found nothing to hit this time is dropped, so the next APDU starts clean.
      stack_.reader().ClearFaults();
      if (pulled && !stack_.reader().Slot().present) {
        ++sessions;
        ASSERT_TRUE(PutBack()) << "APDU " << n << ", seed " << seed;
      }
      // Now and then the client moves on to another card.
      if (random() % 500 == 0) {
        ++sessions;
        ASSERT_TRUE(NewSession(random)) << "APDU " << n << ", seed " << seed;
      }
      continue;
    }
    ++errors[StatusText(o.status)];
    const NTSTATUS first = o.status;
    // The client's recovery: the fault is over; a pulled card is put back and a card that lost
    // its power or protocol is set up again; then the same APDU once more.
    stack_.reader().ClearFaults();
    if (!stack_.reader().Slot().present) {
      ++sessions;
      ASSERT_TRUE(PutBack()) << "APDU " << n << ", seed " << seed;
    }
    o = client_->Transact(protocol_, e.command);
    if (o.status != STATUS_SUCCESS) {
      ASSERT_TRUE(PowerAndSelect()) << "APDU " << n << ", seed " << seed;
      o = client_->Transact(protocol_, e.command);
    }
    ASSERT_EQ(o.status, STATUS_SUCCESS) << "the retry of APDU " << n << " failed, seed " << seed;
    if (o.answer != e.expected) {
      ++wrong;
      ADD_FAILURE() << "the retry of APDU " << n << " (seed " << seed << ", T=" << (isT1 ? 1 : 0) << ", fault " << fault
                    << ", first " << StatusText(first) << ") answered wrongly: " << sim::HexString(e.command) << " -> "
                    << sim::HexString(o.answer) << ", expected " << sim::HexString(e.expected);
    }
    ++mended;
    if (n % 1000 == 999) {
      ASSERT_EQ(IoCount(), 0) << "a request stayed counted, seed " << seed;
    }
  }

  // Nothing held, counted or allocated beyond what the session began with.
  EXPECT_EQ(IoCount(), 0);
  EXPECT_EQ(Ext()->SmartcardExtension.OsData->NotificationIrp, nullptr);
  const kernel::PoolUsage now = kernel::PoolOutstanding();
  EXPECT_EQ(now.blocks, baseline.blocks) << "seed " << seed;
  EXPECT_EQ(now.bytes, baseline.bytes) << "seed " << seed;
  const size_t heapAtEnd = HeapInUse();
  const size_t heapGrowth = heapAtEnd > heapAfterWarmUp ? heapAtEnd - heapAfterWarmUp : 0;
  // A few bytes kept per APDU would pass a pool check and still grow without end.
  EXPECT_LE(heapGrowth, kHeapSlack + (apdus - warmUp) / 64) << "seed " << seed;

  std::printf("fault soak summary (seed %llu)\n", (unsigned long long)seed);
  std::printf("  %-28s %10llu\n", "APDUs over T=0", (unsigned long long)t0);
  std::printf("  %-28s %10llu\n", "APDUs over T=1", (unsigned long long)t1);
  std::printf("  %-28s %10llu\n", "answered right first time", (unsigned long long)right);
  std::printf("  %-28s %10llu\n", "clean errors, retry right", (unsigned long long)mended);
  std::printf("  %-28s %10llu\n", "answered wrongly", (unsigned long long)wrong);
  std::printf("  %-28s %10llu\n", "card sessions", (unsigned long long)sessions);
  std::printf("  %-28s %10zu / %zu kB\n", "heap after warm-up / end", heapAfterWarmUp / 1024, heapAtEnd / 1024);
  std::printf("  %-28s %10.1f s\n", "virtual time", double(kernel::ClockNowUs()) / 1e6);
  for (const auto &[name, count] : faults)
    std::printf("  fault %-22s %10llu\n", name.c_str(), (unsigned long long)count);
  for (const auto &[name, count] : errors)
    std::printf("  error %-22s %10llu\n", name.c_str(), (unsigned long long)count);
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
