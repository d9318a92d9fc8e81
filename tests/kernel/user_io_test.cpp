// User-side I/O: open by symbolic name, buffered device control, close as cleanup then close.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

namespace {

using Events = std::vector<std::string>;

class UserIo : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    Populate(0);
    const auto names = kernel::EnabledInterfaces(td::kInterface);
    ASSERT_EQ(names.size(), 1u);
    name_ = names[0];
    td::Seen().Clear();
  }
  std::u16string name_;
};

TEST_F(UserIo, OpenEchoClose) {
  std::shared_ptr<kernel::UserHandle> h;
  ASSERT_EQ(kernel::OpenDevice(name_, &h), STATUS_SUCCESS);
  const UCHAR in[5] = {1, 2, 3, 4, 5};
  UCHAR out[8];
  std::memset(out, 0xEE, sizeof out);
  ULONG returned = 0;
  EXPECT_EQ(kernel::DeviceIoControl(h, td::kEcho, in, sizeof in, out, sizeof out, &returned), STATUS_SUCCESS);
  EXPECT_EQ(returned, 5u);
  EXPECT_EQ(std::memcmp(out, in, 5), 0);
  EXPECT_EQ(out[5], 0xEE);  // nothing beyond what the driver reported
  EXPECT_EQ(kernel::CloseDevice(h), STATUS_SUCCESS);
  EXPECT_EQ(td::Seen().Events(), (Events{"create", "cleanup", "close"}));
  EXPECT_EQ(kernel::CloseDevice(h), STATUS_INVALID_HANDLE);
  EXPECT_EQ(kernel::DeviceIoControl(h, td::kEcho, in, sizeof in, out, sizeof out, &returned), STATUS_INVALID_HANDLE);
}

TEST_F(UserIo, ErrorsCopyNothingBack) {
  std::shared_ptr<kernel::UserHandle> h;
  ASSERT_EQ(kernel::OpenDevice(name_, &h), STATUS_SUCCESS);
  const UCHAR in[5] = {1, 2, 3, 4, 5};
  UCHAR out[2] = {0xEE, 0xEE};
  ULONG returned = 99;
  EXPECT_EQ(kernel::DeviceIoControl(h, td::kEcho, in, sizeof in, out, sizeof out, &returned), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(out[0], 0xEE);
  EXPECT_EQ(kernel::DeviceIoControl(h, 0x12345, nullptr, 0, nullptr, 0, &returned), STATUS_INVALID_DEVICE_REQUEST);
  kernel::CloseDevice(h);
}

// A warning is not an error: the data the driver reported comes back with it, on the waiting
// and on the asynchronous path alike.
TEST_F(UserIo, WarningsHandTheirDataBack) {
  std::shared_ptr<kernel::UserHandle> h;
  ASSERT_EQ(kernel::OpenDevice(name_, &h), STATUS_SUCCESS);
  const UCHAR in[5] = {1, 2, 3, 4, 5};
  UCHAR out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  ULONG returned = 0;
  EXPECT_EQ(kernel::DeviceIoControl(h, td::kEchoPart, in, sizeof in, out, 3, &returned), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(returned, 3u);
  EXPECT_EQ(std::vector<UCHAR>(out, out + 4), (std::vector<UCHAR>{1, 2, 3, 0xEE}));

  auto request = kernel::StartDeviceIoControl(h, td::kEchoPart, in, sizeof in, 2);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->Wait(), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(request->Output(), (std::vector<UCHAR>{1, 2}));
  request.reset();
  kernel::CloseDevice(h);
}

TEST_F(UserIo, OverReportedOutputIsClampedAndNamed) {
  std::shared_ptr<kernel::UserHandle> h;
  ASSERT_EQ(kernel::OpenDevice(name_, &h), STATUS_SUCCESS);
  UCHAR out[4];
  ULONG returned = 0;
  kernel::VerifierCapture capture;
  EXPECT_EQ(kernel::DeviceIoControl(h, td::kOverReport, nullptr, 0, out, sizeof out, &returned), STATUS_SUCCESS);
  EXPECT_EQ(returned, 4u);
  EXPECT_EQ(capture.Count("IRP_INFORMATION_TOO_LARGE"), 1u);
  kernel::CloseDevice(h);
}

TEST_F(UserIo, CloseWaitsForTheHandlesOutstandingRequests) {
  std::shared_ptr<kernel::UserHandle> first, second;
  ASSERT_EQ(kernel::OpenDevice(name_, &first), STATUS_SUCCESS);
  ASSERT_EQ(kernel::OpenDevice(name_, &second), STATUS_SUCCESS);
  auto held = kernel::StartDeviceIoControl(first, td::kHold, nullptr, 0, 1);
  td::Seen().Clear();
  EXPECT_EQ(kernel::CloseDevice(first), STATUS_SUCCESS);
  EXPECT_EQ(td::Seen().Events(), (Events{"cleanup"}));  // the held request keeps the file open
  EXPECT_EQ(kernel::StartDeviceIoControl(first, td::kEcho, nullptr, 0, 0), nullptr);
  ULONG returned;
  EXPECT_EQ(kernel::DeviceIoControl(second, td::kRelease, nullptr, 0, nullptr, 0, &returned), STATUS_SUCCESS);
  EXPECT_EQ(held->Wait(), STATUS_SUCCESS);
  held.reset();
  EXPECT_EQ(td::Seen().Events(), (Events{"cleanup", "close"}));
  kernel::CloseDevice(second);
}

// How a client of the handle sends one request: STATUS_SUCCESS when it ran whole, the refusal
// otherwise.
struct RacingClient {
  const char *what;
  NTSTATUS (*request)(const std::shared_ptr<kernel::UserHandle> &h);
};
const RacingClient kRacingClients[] = {
    {"waited echo",
     [](const std::shared_ptr<kernel::UserHandle> &h) {
       UCHAR in[4] = {1, 2, 3, 4}, out[4] = {};
       ULONG returned = 0;
       const NTSTATUS status = kernel::DeviceIoControl(h, td::kEcho, in, sizeof in, out, sizeof out, &returned);
       if (status == STATUS_SUCCESS && (returned != sizeof in || std::memcmp(in, out, sizeof in) != 0))
         return STATUS_UNSUCCESSFUL;  // a wrong echo
       return status;
     }},
    // A request the driver holds (as card tracking is), started and then cancelled: it is in the
    // driver while the close comes, so the close must wait for its end.
    {"started and cancelled hold",
     [](const std::shared_ptr<kernel::UserHandle> &h) {
       auto request = kernel::StartDeviceIoControl(h, td::kHold, nullptr, 0, 1);
       if (request == nullptr) return STATUS_INVALID_HANDLE;
       request->Cancel();
       const NTSTATUS status = request->Wait();
       return status == STATUS_CANCELLED || status == STATUS_DEVICE_BUSY ? STATUS_SUCCESS : status;
     }},
};

// Requests race the close without a lock between them: each one either runs whole or is refused,
// none runs after its first refusal, and cleanup and close each reach the driver once, the close
// after every request has ended (a held request cancelled after it would show after it).
TEST_F(UserIo, RequestsRacingTheCloseRunOrAreRefusedAndTheCloseComesOnceLast) {
  for (const RacingClient &client : kRacingClients) {
    for (int round = 0; round < 60; ++round) {
      SCOPED_TRACE(std::string(client.what) + ", round " + std::to_string(round));
      std::shared_ptr<kernel::UserHandle> h;
      ASSERT_EQ(kernel::OpenDevice(name_, &h), STATUS_SUCCESS);
      td::Seen().Clear();
      std::atomic<bool> go{false};
      std::vector<std::vector<NTSTATUS>> results(2);
      std::vector<std::thread> clients;
      for (auto &mine : results) {
        clients.emplace_back([&h, &go, &mine, &client] {
          while (!go.load()) std::this_thread::yield();
          do {
            mine.push_back(client.request(h));
          } while (mine.back() == STATUS_SUCCESS);
        });
      }
      go.store(true);
      std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 3)));
      EXPECT_EQ(kernel::CloseDevice(h), STATUS_SUCCESS);
      for (std::thread &t : clients) t.join();
      for (const auto &mine : results) {
        ASSERT_FALSE(mine.empty());
        EXPECT_EQ(mine.back(), STATUS_INVALID_HANDLE);
        EXPECT_EQ(std::count(mine.begin(), mine.end(), STATUS_SUCCESS), std::ptrdiff_t(mine.size() - 1));
      }
      const Events events = td::Seen().Events();
      EXPECT_EQ(std::count(events.begin(), events.end(), "cleanup"), 1);
      EXPECT_EQ(std::count(events.begin(), events.end(), "close"), 1);
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back(), "close");
    }
  }
}

TEST_F(UserIo, NamesResolveThroughLinksAndOnlyToEnabledInterfaces) {
  std::shared_ptr<kernel::UserHandle> h;
  EXPECT_EQ(kernel::OpenDevice(u"\\??\\NoSuchDevice", &h), STATUS_OBJECT_NAME_NOT_FOUND);

  std::u16string target = name_;
  UNICODE_STRING link, device;
  RtlInitUnicodeString(&link, u"\\DosDevices\\TDR0");
  RtlInitUnicodeString(&device, target.c_str());
  ASSERT_EQ(IoCreateSymbolicLink(&link, &device), STATUS_SUCCESS);
  EXPECT_EQ(IoCreateSymbolicLink(&link, &device), STATUS_OBJECT_NAME_COLLISION);
  ASSERT_EQ(kernel::OpenDevice(u"\\dosdevices\\tdr0", &h), STATUS_SUCCESS);  // case does not matter
  kernel::CloseDevice(h);

  td::Extension *ext = td::ExtensionOf(0);
  EXPECT_EQ(IoSetDeviceInterfaceState(&ext->interfaceName, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(IoSetDeviceInterfaceState(&ext->interfaceName, FALSE), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(kernel::OpenDevice(name_, &h), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_TRUE(kernel::EnabledInterfaces(td::kInterface).empty());
  EXPECT_EQ(IoSetDeviceInterfaceState(&ext->interfaceName, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(IoSetDeviceInterfaceState(&ext->interfaceName, TRUE), STATUS_OBJECT_NAME_EXISTS);

  PWSTR list = nullptr;
  ASSERT_EQ(IoGetDeviceInterfaces(&td::kInterface, nullptr, 0, &list), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(list), name_);
  EXPECT_EQ(list[name_.size() + 1], 0);  // the list ends with an empty name
  ExFreePool(list);

  EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
  EXPECT_EQ(kernel::OpenDevice(u"\\DosDevices\\TDR0", &h), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(UserIo, RegisteringAgainGivesTheSameName) {
  UNICODE_STRING again{};
  ASSERT_EQ(IoRegisterDeviceInterface(kernel::SlotPhysicalDevice(0), &td::kInterface, nullptr, &again), STATUS_SUCCESS);
  EXPECT_EQ(kernel::ToU16(&again), name_);
  RtlFreeUnicodeString(&again);
  // Only devices a bus reported can carry interfaces.
  EXPECT_EQ(IoRegisterDeviceInterface(kernel::SlotTopDevice(0), &td::kInterface, nullptr, &again),
            STATUS_INVALID_DEVICE_REQUEST);
}

// Requests small and large (the buffer moves from the stack to the heap past 512 bytes) come
// back whole, and nothing is written past what the driver reported.
TEST_F(UserIo, EchoesOfEverySizeComeBackWhole) {
  std::shared_ptr<kernel::UserHandle> h;
  ASSERT_EQ(kernel::OpenDevice(name_, &h), STATUS_SUCCESS);
  for (ULONG size : {1u, 261u, 511u, 512u, 513u, 4000u}) {
    std::vector<UCHAR> in(size), out(size + 16, 0xEE);
    for (ULONG i = 0; i < size; ++i) in[i] = static_cast<UCHAR>(i * 7 + 1);
    ULONG returned = 0;
    EXPECT_EQ(kernel::DeviceIoControl(h, td::kEcho, in.data(), size, out.data(), size + 8, &returned), STATUS_SUCCESS)
        << size;
    EXPECT_EQ(returned, size);
    EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin())) << size;
    EXPECT_EQ(out[size], 0xEE) << size;
  }
  kernel::CloseDevice(h);
}

// A synchronous request the driver holds returns only once another thread completes it, with
// the output the driver put there then.
TEST_F(UserIo, SynchronousRequestWaitsForALateCompletion) {
  std::shared_ptr<kernel::UserHandle> h;
  ASSERT_EQ(kernel::OpenDevice(name_, &h), STATUS_SUCCESS);
  UCHAR out[2] = {0xEE, 0xEE};
  ULONG returned = 99;
  NTSTATUS status = STATUS_PENDING;
  std::thread waiter([&] { status = kernel::DeviceIoControl(h, td::kHold, nullptr, 0, out, sizeof out, &returned); });
  ULONG released = 0;
  NTSTATUS release = STATUS_NOT_FOUND;
  for (int i = 0; i < 1000 && release == STATUS_NOT_FOUND; ++i) {  // until the request is held
    release = kernel::DeviceIoControl(h, td::kRelease, nullptr, 0, nullptr, 0, &released);
    if (release == STATUS_NOT_FOUND) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  waiter.join();
  EXPECT_EQ(release, STATUS_SUCCESS);
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(returned, 1u);
  EXPECT_EQ(out[0], 0x5A);
  EXPECT_EQ(out[1], 0xEE);
  EXPECT_EQ(kernel::CloseDevice(h), STATUS_SUCCESS);
}

}  // namespace
