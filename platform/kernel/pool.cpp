// Executive pool: every block is recorded with its tag and the driver code that allocated it,
// so leaks can be named at device deletion and driver unload; failures can be planned by tests.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kernel_internal.h"

namespace {

// One entry per live allocation, keyed by its address. driver and device are the calling context
// at allocation time. Both are cleared once the block has been reported or on ResetPool, so a
// block is reported at most once and then belongs to no one.
struct Block {
  SIZE_T size;
  ULONG tag;
  POOL_TYPE type;
  PDRIVER_OBJECT driver;
  PDEVICE_OBJECT device;
};

struct Pool {
  std::mutex lock;
  std::unordered_map<void *, Block> blocks;
  // Planned failures: the next skip allocations that match succeed, then the next failures
  // allocations that match return NULL. A failTag of 0 matches every tag.
  uint64_t skip = 0;
  uint64_t failures = 0;
  ULONG failTag = 0;
};

Pool &P() { return kernel::Record<Pool>(); }

// Types with the low bit set count as paged; NonPagedPoolNx is excluded explicitly.
bool IsPaged(POOL_TYPE type) { return (type & 1) != 0 && type != NonPagedPoolNx; }

std::string TagText(ULONG tag) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    // Bytes are taken low byte first, so tag 0x41424344 prints as DCBA; a byte that is not
    // printable becomes '.'.
    const char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    text += (c >= 0x20 && c < 0x7F) ? c : '.';
  }
  return text;
}

// Reports the blocks matching `owned` once each, then hands them to nobody.
template <typename Pred>
void ReportLeaks(const char *check, const std::string &where, Pred owned) {
  std::string list;
  size_t count = 0;
  {
    std::lock_guard<std::mutex> guard(P().lock);
    for (auto &[address, block] : P().blocks) {
      if (!owned(block)) continue;
      ++count;
      // Every matching block is counted, but only the first eight in map order are listed.
      if (count <= 8) {
        list += " '" + TagText(block.tag) + "' " + std::to_string(block.size) + " bytes;";
      }
      // The block stays allocated but loses its owner. A later unload check does not report again
      // a block that the device check already reported.
      block.driver = nullptr;
      block.device = nullptr;
    }
  }
  if (count > 0) {
    // Reported only after the pool lock has been released.
    kernel::Violate(check, std::to_string(count) + " pool block(s) still allocated " + where + ":" + list);
  }
}

}  // namespace

namespace kernel {

PoolUsage PoolOutstanding() {
  std::lock_guard<std::mutex> guard(P().lock);
  PoolUsage usage;
  // Counts every live block, including blocks that were reported or that no longer have an owner.
  for (const auto &entry : P().blocks) {
    ++usage.blocks;
    usage.bytes += entry.second.size;
  }
  return usage;
}

PoolUsage PoolOutstandingWithTag(ULONG tag) {
  std::lock_guard<std::mutex> guard(P().lock);
  PoolUsage usage;
  for (const auto &entry : P().blocks) {
    if (entry.second.tag != tag) continue;
    ++usage.blocks;
    usage.bytes += entry.second.size;
  }
  return usage;
}

// For example, skip 2 with count 1 and tag 0 lets two allocations succeed, fails the third, and
// lets all later ones succeed.
void FailPoolAllocations(uint64_t skip, uint64_t count, ULONG tag) {
  std::lock_guard<std::mutex> guard(P().lock);
  P().skip = skip;
  P().failures = count;
  P().failTag = tag;
}

void StopPoolFailures() { FailPoolAllocations(0, 0, 0); }

void CheckPoolAtDeviceDelete(PDEVICE_OBJECT device) {
  ReportLeaks("POOL_LEAKED_AT_DEVICE_DELETE", "by the device being deleted",
              [device](const Block &b) { return b.device == device; });
}

void CheckPoolAtUnload(PDRIVER_OBJECT driver) {
  ReportLeaks("POOL_LEAKED_AT_DRIVER_UNLOAD", "by the driver being unloaded",
              [driver](const Block &b) { return b.driver == driver; });
}

// Clears the failure plan and detaches every live block from its driver and device without freeing
// it. Later device and unload checks then ignore these blocks, while the outstanding counts still
// include them.
void ResetPool() {
  std::lock_guard<std::mutex> guard(P().lock);
  P().skip = P().failures = 0;
  P().failTag = 0;
  for (auto &entry : P().blocks) {
    entry.second.driver = nullptr;
    entry.second.device = nullptr;
  }
}

}  // namespace kernel

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
  const KIRQL irql = KeGetCurrentIrql();
  // Any pool above DISPATCH_LEVEL, or paged pool above APC_LEVEL, is reported. The allocation
  // still goes ahead if the process continues.
  if (irql > DISPATCH_LEVEL || (IsPaged(PoolType) && irql > APC_LEVEL)) {
    kernel::Violate("PAGED_POOL_AT_RAISED_IRQL", "ExAllocatePoolWithTag of " +
                                                     std::string(IsPaged(PoolType) ? "paged" : "nonpaged") +
                                                     " pool at IRQL " + std::to_string(irql));
  }
  const kernel::CallContext context = kernel::CurrentContext();
  Pool &p = P();
  {
    std::lock_guard<std::mutex> guard(p.lock);
    // Allocations whose tag does not match neither use up skip nor fail.
    if (p.failures > 0 && (p.failTag == 0 || p.failTag == Tag)) {
      if (p.skip > 0) {
        --p.skip;
      } else {
        --p.failures;
        return nullptr;
      }
    }
  }
  // A zero-byte request still gets a distinct non-null address that can be recorded and freed.
  // memset then touches 0 bytes.
  void *memory = std::malloc(NumberOfBytes == 0 ? 1 : NumberOfBytes);
  if (memory == nullptr) return nullptr;
  std::memset(memory, 0xCD, NumberOfBytes);  // pool is not zeroed; make reliance on it show
  std::lock_guard<std::mutex> guard(p.lock);
  p.blocks.emplace(memory, Block{NumberOfBytes, Tag, PoolType, context.driver, context.device});
  return memory;
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
  // Untagged blocks carry one fixed tag, and a tagged free of such a block must give that same
  // tag.
  return ExAllocatePoolWithTag(PoolType, NumberOfBytes, kernel::PoolTag("None"));
}

VOID ExFreePoolWithTag(PVOID P_, ULONG Tag) {
  Block block{};
  {
    std::lock_guard<std::mutex> guard(P().lock);
    auto it = P().blocks.find(P_);
    // An address that is not recorded, such as one already freed, is reported and never passed to
    // free.
    if (it == P().blocks.end()) {
      char text[64];
      std::snprintf(text, sizeof text, "ExFreePool of %p, which is not an allocated pool block", P_);
      kernel::Violate("POOL_FREE_UNKNOWN", text);
      return;
    }
    block = it->second;
    // The record is removed before the checks, so a block freed with the wrong tag or at the wrong
    // IRQL is still freed. A Tag of 0, as ExFreePool passes, skips the tag check.
    P().blocks.erase(it);
  }
  if (Tag != 0 && Tag != block.tag) {
    kernel::Violate("POOL_FREE_WRONG_TAG", "ExFreePoolWithTag with tag '" + TagText(Tag) +
                                               "' of a block allocated as '" + TagText(block.tag) + "'");
  }
  // The IRQL rule uses the pool type recorded at allocation.
  if (IsPaged(block.type) && KeGetCurrentIrql() > APC_LEVEL) {
    kernel::Violate("PAGED_POOL_AT_RAISED_IRQL", "paged pool freed at IRQL " + std::to_string(KeGetCurrentIrql()));
  }
  std::free(P_);
}

VOID ExFreePool(PVOID P_) { ExFreePoolWithTag(P_, 0); }
