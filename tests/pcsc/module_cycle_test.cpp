// The handler module as pcscd uses it: loaded, a channel opened, used and closed, unloaded for
// real, and all of that again in the same process, with the fake driver and with slotrw.
#include <gtest/gtest.h>

#include "../process_threads.h"

// pcsc-lite declares the handler API for C only.
extern "C" {
#include <PCSC/ifdhandler.h>
}
#include <PCSC/reader.h>
#include <dirent.h>
#include <dlfcn.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"

namespace {

template <typename F>
F Entry(void *module, const char *name) {
  return reinterpret_cast<F>(dlsym(module, name));
}

using testing_support::ProcessThreads;

// One line to the reader's control socket, as a person at slotrw-sim would send it; its answer.
std::string ReaderLine(const std::string &socketPath, const std::string &line) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof addr.sun_path) return "path too long";
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "no socket";
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
      write(fd, (line + "\n").data(), line.size() + 1) == ssize_t(line.size() + 1)) {
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') reply += c;
  }
  ::close(fd);
  return reply;
}

struct ModuleCase {
  const char *name;
  const char *path;
  bool cards;  // the driver polls the virtual reader, so a card can go in and be used
};

void PrintTo(const ModuleCase &c, std::ostream *os) { *os << c.name; }

class IfdModule : public ::testing::TestWithParam<ModuleCase> {};

// A card through the loaded module: in by the reader's control socket, seen by the driver's
// once-a-second poll (the stand-in's tick thread), powered, one command, powered down.
void UseCard(void *module, const std::string &socket) {
  auto presence = Entry<RESPONSECODE (*)(DWORD)>(module, "IFDHICCPresence");
  auto power = Entry<RESPONSECODE (*)(DWORD, DWORD, PUCHAR, PDWORD)>(module, "IFDHPowerICC");
  auto protocol =
      Entry<RESPONSECODE (*)(DWORD, DWORD, UCHAR, UCHAR, UCHAR, UCHAR)>(module, "IFDHSetProtocolParameters");
  auto transmit = Entry<RESPONSECODE (*)(DWORD, SCARD_IO_HEADER, PUCHAR, DWORD, PUCHAR, PDWORD, PSCARD_IO_HEADER)>(
      module, "IFDHTransmitToICC");
  ASSERT_TRUE(presence && power && protocol && transmit);
  const std::string reply = ReaderLine(socket, "insert t1");
  ASSERT_EQ(reply.rfind("ok", 0), 0u) << reply;
  bool present = false;
  for (int i = 0; i < 200 && !present; ++i) {
    present = presence(0) == IFD_ICC_PRESENT;
    if (!present) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(present) << "the driver's poll never saw the card";
  UCHAR atr[MAX_ATR_SIZE];
  DWORD atrLength = sizeof atr;
  ASSERT_EQ(power(0, IFD_POWER_UP, atr, &atrLength), IFD_SUCCESS);
  ASSERT_GT(atrLength, 0u);
  EXPECT_EQ(atr[0], 0x3B);
  ASSERT_EQ(protocol(0, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_SUCCESS);
  UCHAR echo[] = {0x80, 0xEC, 0x00, 0x00, 0x02, 0xAB, 0xCD, 0x00};
  UCHAR rx[258];
  DWORD rxLength = sizeof rx;
  SCARD_IO_HEADER t1{1, 0};
  ASSERT_EQ(transmit(0, t1, echo, sizeof echo, rx, &rxLength, nullptr), IFD_SUCCESS);
  EXPECT_EQ(std::vector<UCHAR>(rx, rx + rxLength), (std::vector<UCHAR>{0xAB, 0xCD, 0x90, 0x00}));
  EXPECT_EQ(power(0, IFD_POWER_DOWN, nullptr, nullptr), IFD_SUCCESS);
}

TEST_P(IfdModule, LoadsUsesAndReallyUnloadsSeveralTimesInOneProcess) {
  const ModuleCase &c = GetParam();
  log_capture::Clear();
  const size_t threadsBefore = ProcessThreads();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(dlopen(c.path, RTLD_NOW | RTLD_NOLOAD), nullptr) << "loaded before the round";
    void *module = dlopen(c.path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto create = Entry<RESPONSECODE (*)(DWORD, LPSTR)>(module, "IFDHCreateChannelByName");
    auto close = Entry<RESPONSECODE (*)(DWORD)>(module, "IFDHCloseChannel");
    auto presence = Entry<RESPONSECODE (*)(DWORD)>(module, "IFDHICCPresence");
    auto caps = Entry<RESPONSECODE (*)(DWORD, DWORD, PDWORD, PUCHAR)>(module, "IFDHGetCapabilities");
    auto control = Entry<RESPONSECODE (*)(DWORD, DWORD, PUCHAR, DWORD, PUCHAR, DWORD, LPDWORD)>(module, "IFDHControl");
    ASSERT_TRUE(create && close && presence && caps && control);
    EXPECT_EQ(dlsym(module, "DriverEntry"), nullptr) << "only the IFDH entry points are visible";

    std::string socket = "/tmp/slotrw-ifd-module-" + std::to_string(getpid()) + "-" + c.name + ".sock";
    ASSERT_EQ(create(0, socket.data()), IFD_SUCCESS);
    EXPECT_EQ(presence(0), IFD_ICC_NOT_PRESENT);
    UCHAR value[64];
    DWORD length = sizeof value;
    ASSERT_EQ(caps(0, SCARD_ATTR_VENDOR_NAME, &length, value), IFD_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(value), 7), "Vornake");
    length = sizeof value;
    ASSERT_EQ(caps(0, TAG_IFD_POLLING_THREAD_WITH_TIMEOUT, &length, value), IFD_SUCCESS);
    auto poll = *reinterpret_cast<RESPONSECODE (**)(DWORD, int)>(value);
    EXPECT_EQ(poll(0, 10), IFD_SUCCESS);
    // pcscd asked as it set the reader up; a client's SCardGetAttrib later comes the same way.
    length = sizeof value;
    EXPECT_EQ(caps(0, TAG_IFD_POLLING_THREAD_WITH_TIMEOUT, &length, value), IFD_ERROR_TAG);
    // The stop routine is asked for at every disconnect: what it hands out lies in no loaded
    // object, yet stops a wait.
    length = sizeof value;
    ASSERT_EQ(caps(0, TAG_IFD_STOP_POLLING_THREAD, &length, value), IFD_SUCCESS);
    auto stop = *reinterpret_cast<RESPONSECODE (**)(DWORD)>(value);
    Dl_info where{};
    EXPECT_EQ(dladdr(reinterpret_cast<void *>(stop), &where), 0) << "a code address inside " << where.dli_fname;
    EXPECT_FALSE(log_capture::Contains("no call gate"));
    std::thread waiting([poll] { EXPECT_EQ(poll(0, 60000), IFD_SUCCESS); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto stopAt = std::chrono::steady_clock::now();
    EXPECT_EQ(stop(0), IFD_SUCCESS);
    waiting.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(10)) << "the gate did not reach the stop";

    // What clients ask a reader: its largest command, and nothing of it can be set.
    DWORD maxInput = 0;
    length = sizeof maxInput;
    ASSERT_EQ(caps(0, SCARD_ATTR_MAXINPUT, &length, reinterpret_cast<PUCHAR>(&maxInput)), IFD_SUCCESS);
    EXPECT_EQ(length, sizeof maxInput);
    EXPECT_EQ(maxInput, 261u);
    auto setCaps = Entry<RESPONSECODE (*)(DWORD, DWORD, DWORD, PUCHAR)>(module, "IFDHSetCapabilities");
    ASSERT_TRUE(setCaps);
    EXPECT_EQ(setCaps(0, 0x7FFF7FFF, 1, value), IFD_ERROR_TAG) << "a tag the reader does not take";
    EXPECT_EQ(setCaps(0, SCARD_ATTR_VENDOR_NAME, 1, value), IFD_ERROR_VALUE_READ_ONLY);
    EXPECT_EQ(setCaps(0, SCARD_ATTR_MAXINPUT, 4, value), IFD_ERROR_VALUE_READ_ONLY);
    DWORD returned = 7;
    EXPECT_EQ(control(0, 0x0BADC0DE, nullptr, 0, value, sizeof value, &returned), IFD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(returned, 0u);
    if (c.cards) UseCard(module, socket);
    EXPECT_GT(ProcessThreads(), threadsBefore) << "the reader's socket and the system run threads";

    EXPECT_EQ(close(0), IFD_SUCCESS);
    EXPECT_EQ(ProcessThreads(), threadsBefore) << "a thread of the handler outlived its last channel";
    EXPECT_EQ(dlclose(module), 0);
    EXPECT_EQ(dlopen(c.path, RTLD_NOW | RTLD_NOLOAD), nullptr) << "still mapped after dlclose";
  }
  EXPECT_FALSE(log_capture::Contains("DRIVER VERIFIER"));
  EXPECT_FALSE(log_capture::Contains("still allocated"));
  EXPECT_FALSE(log_capture::Contains("threads")) << "the system's threads did not stop";
}

const ModuleCase kModules[] = {
    {"fake", FAKE_MODULE, false},
#ifdef SLOTRW_MODULE
    {"slotrw", SLOTRW_MODULE, true},
#endif
};

INSTANTIATE_TEST_SUITE_P(Modules, IfdModule, ::testing::ValuesIn(kModules),
                         [](const ::testing::TestParamInfo<ModuleCase> &info) { return std::string(info.param.name); });

// ---- the stop routine where executable memory is refused ------------------------------------

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#endif

constexpr uint32_t kArgLow(int i) { return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * i); }

// As a seccomp policy or a security module would: no memfd at all, or no shared executable
// mapping (the handler's own code is mapped privately, so it still loads).
const sock_filter kNoMemfd[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_memfd_create, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
};
const sock_filter kNoSharedExec[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_mmap, 0, 5),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgLow(2)),
    BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, PROT_EXEC, 0, 3),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgLow(3)),
    BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, MAP_SHARED, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
};

// In a process of its own: the filter in place, the module loaded, the stop routine asked for as
// a client's SCardGetAttrib would. Exits 0 when it is refused with nothing written.
[[noreturn]] void AskForTheStopRoutine(const char *path, std::span<const sock_filter> policy) {
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  program.insert(program.end(), policy.begin(), policy.end());
  const sock_fprog prog = {static_cast<unsigned short>(program.size()), program.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    std::fprintf(stderr, "no seccomp filter: %s\n", std::strerror(errno));
    std::_Exit(10);
  }
  void *module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    std::_Exit(11);
  }
  auto caps = Entry<RESPONSECODE (*)(DWORD, DWORD, PDWORD, PUCHAR)>(module, "IFDHGetCapabilities");
  UCHAR value[16] = {};
  DWORD length = sizeof value;
  const RESPONSECODE answer = caps(0, TAG_IFD_STOP_POLLING_THREAD, &length, value);
  if (answer != IFD_ERROR_TAG) {
    std::fprintf(stderr, "answered %ld with %lu bytes\n", static_cast<long>(answer),
                 static_cast<unsigned long>(length));
    std::_Exit(12);
  }
  if (std::any_of(value, value + sizeof value, [](UCHAR b) { return b != 0; })) std::_Exit(13);
  if (!log_capture::Contains("no call gate could be made")) std::_Exit(14);
  std::_Exit(0);
}

TEST(IfdStopGate, WhereExecutableMemoryIsRefusedNoAddressIsHandedOut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char *what;
    std::span<const sock_filter> policy;
  };
  const Case cases[] = {{"no memfd", kNoMemfd}, {"no shared executable mapping", kNoSharedExec}};
  for (const Case &c : cases) {
    EXPECT_EXIT(AskForTheStopRoutine(FAKE_MODULE, c.policy), ::testing::ExitedWithCode(0), "") << c.what;
  }
}

}  // namespace
