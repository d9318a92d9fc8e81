// A call gate for the handler's stop routine (see ifd_host.h): a few instructions in a page of
// their own at an address drawn at random, written once through a sealed file and never
// writable where they run.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdint>
#include <optional>

#include "ifd_host.h"

namespace ifd {
namespace {

std::vector<uint8_t> GateCode(uintptr_t target) {
  std::vector<uint8_t> code;
#if defined(__x86_64__)
  // endbr64 (a landing pad where indirect branches are checked); movabs r11, target; jmp r11.
  code = {0xF3, 0x0F, 0x1E, 0xFA, 0x49, 0xBB};
  for (int i = 0; i < 8; ++i) code.push_back(static_cast<uint8_t>(target >> (8 * i)));
  code.insert(code.end(), {0x41, 0xFF, 0xE3});
#elif defined(__aarch64__)
  // ldr x16, #8; br x16; the target's address.
  code = {0x50, 0x00, 0x00, 0x58, 0x00, 0x02, 0x1F, 0xD6};
  for (int i = 0; i < 8; ++i) code.push_back(static_cast<uint8_t>(target >> (8 * i)));
#else
  (void)target;
#endif
  return code;
}

// Addresses the gate may take: above 4 GiB and below what every configuration of the machine
// maps for a process.
#if defined(__x86_64__)
constexpr uintptr_t kTop = uintptr_t(1) << 46;
#else
constexpr uintptr_t kTop = uintptr_t(1) << 38;
#endif
constexpr uintptr_t kBottom = uintptr_t(1) << 32;

// A random word without waiting: early at boot the kernel's pool may not be ready yet, and a
// handler being loaded must not hold pcscd up for it. The address is handed to clients anyway;
// it only has to say nothing about where code lies, which bytes not yet fully seeded do as
// well. Without either, the kernel places the page.
std::optional<uint64_t> RandomWord() {
  uint64_t r = 0;
  for (unsigned flags : {GRND_NONBLOCK, GRND_INSECURE}) {
    if (getrandom(&r, sizeof r, flags) == static_cast<ssize_t>(sizeof r)) return r;
  }
  return std::nullopt;
}

// The page's bytes may never change again, and no mapping of it may be made writable: a later
// mprotect to writable, a write through the file or a resize all fail.
constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

}  // namespace

void *MakeCallGate(void (*target)()) {
  const std::vector<uint8_t> code = GateCode(reinterpret_cast<uintptr_t>(target));
  if (code.empty()) return nullptr;
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return nullptr;
  // Written through a file, sealed, and mapped read and execute only.
  const int fd = memfd_create("slotrw-gate", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  void *gate = nullptr;
  if (ftruncate(fd, page) == 0 && pwrite(fd, code.data(), code.size(), 0) == static_cast<ssize_t>(code.size()) &&
      fcntl(fd, F_ADD_SEALS, kSeals) == 0) {
    for (int tries = 0; tries < 16 && gate == nullptr; ++tries) {
      const std::optional<uint64_t> r = RandomWord();
      if (!r) break;
      void *hint = reinterpret_cast<void *>((kBottom + *r % (kTop - kBottom)) & ~uintptr_t(page - 1));
      void *p = mmap(hint, static_cast<size_t>(page), PROT_READ | PROT_EXEC, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
      if (p == MAP_FAILED) continue;
      // A kernel that does not know the flag takes the address as a hint only.
      if (p != hint) {
        munmap(p, static_cast<size_t>(page));
        continue;
      }
      gate = p;
    }
    // Where the process's memory is laid out differently (a sanitizer's shadow over most of the
    // range), a place the kernel picks still lies in no loaded object.
    if (gate == nullptr) {
      void *p = mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
      if (p != MAP_FAILED) gate = p;
    }
  }
  close(fd);
  return gate;
}

void FreeCallGate(void *gate) {
  if (gate != nullptr) munmap(gate, static_cast<size_t>(sysconf(_SC_PAGESIZE)));
}

}  // namespace ifd
