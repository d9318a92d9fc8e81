// The handler module as pcscd uses it: loaded, a channel opened, used and closed, unloaded, and
// all of that again in the same process.
#include <gtest/gtest.h>

// pcsc-lite declares the handler API for C only.
extern "C" {
#include <PCSC/ifdhandler.h>
}
#include <PCSC/reader.h>
#include <dlfcn.h>
#include <unistd.h>

#include <string>

#include "log_capture.h"

namespace {

template <typename F>
F Entry(void *module, const char *name) {
  return reinterpret_cast<F>(dlsym(module, name));
}

TEST(IfdModule, LoadsUsesAndUnloadsSeveralTimesInOneProcess) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    void *module = dlopen(FAKE_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto create = Entry<RESPONSECODE (*)(DWORD, LPSTR)>(module, "IFDHCreateChannelByName");
    auto close = Entry<RESPONSECODE (*)(DWORD)>(module, "IFDHCloseChannel");
    auto presence = Entry<RESPONSECODE (*)(DWORD)>(module, "IFDHICCPresence");
    auto caps = Entry<RESPONSECODE (*)(DWORD, DWORD, PDWORD, PUCHAR)>(module, "IFDHGetCapabilities");
    auto control = Entry<RESPONSECODE (*)(DWORD, DWORD, PUCHAR, DWORD, PUCHAR, DWORD, LPDWORD)>(module, "IFDHControl");
    ASSERT_TRUE(create && close && presence && caps && control);
    EXPECT_EQ(dlsym(module, "DriverEntry"), nullptr) << "only the IFDH entry points are visible";

    std::string socket = "/tmp/slotrw-ifd-module-" + std::to_string(getpid()) + ".sock";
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
    length = sizeof value;
    ASSERT_EQ(caps(0, TAG_IFD_STOP_POLLING_THREAD, &length, value), IFD_SUCCESS);
    auto stop = *reinterpret_cast<RESPONSECODE (**)(DWORD)>(value);
    EXPECT_EQ(stop(0), IFD_SUCCESS);
    DWORD returned = 7;
    EXPECT_EQ(control(0, 0x0BADC0DE, nullptr, 0, value, sizeof value, &returned), IFD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(close(0), IFD_SUCCESS);
    EXPECT_EQ(dlclose(module), 0);
  }
  EXPECT_FALSE(log_capture::Contains("DRIVER VERIFIER"));
  EXPECT_FALSE(log_capture::Contains("still allocated"));
}

}  // namespace
