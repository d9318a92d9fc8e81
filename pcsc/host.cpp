// The process-wide host: the kernel stand-in on the real clock, the driver loaded with the first
// channel and unloaded after the last (and the stand-in's threads stopped with it, so pcscd may
// unload the handler), channels put into PC Card slots and taken out again, and the driver's
// event log and verifier findings carried to pcscd's log.
#include <dlfcn.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>

#include "clock.h"
#include "host_internal.h"
#include "smclib.h"

namespace ifd {
namespace {

struct Host {
  // Creation and removal of channels, the driver, the system's sleep and wake. Never held while
  // waiting for a control server's thread: a line there may wait for this lock (sleep, wake) or
  // take long (a CAC card's database opening).
  std::mutex lock;
  // The channel table, which every handler call looks into: written under both locks, read
  // under either.
  std::mutex tableLock;
  PDRIVER_OBJECT driver = nullptr;
  std::map<uint32_t, std::shared_ptr<Channel>> channels;
  // Slots whose reader is still being taken apart outside the lock: its ports are claimed yet.
  std::set<int> retiring;
  bool setUp = false;
  std::unique_ptr<kernel::VerifierCapture> capture;  // null when findings are fatal
  std::mutex pumpLock;
  size_t findingsLogged = 0;
  std::atomic<size_t> findings{0};
};

// Made on first use; freed only by ReleaseHost, never by static destruction, since a process
// that exits with readers open may still have threads inside.
std::atomic<Host *> host{nullptr};
std::mutex hostMaking;

Host &H() {
  if (Host *h = host.load(std::memory_order_acquire)) return *h;
  std::lock_guard<std::mutex> guard(hostMaking);
  if (host.load(std::memory_order_relaxed) == nullptr) host.store(new Host, std::memory_order_release);
  return *host.load(std::memory_order_relaxed);
}

bool FindingsFatal() {
  const char *text = std::getenv("SLOTRW_VERIFIER_FATAL");
  return text != nullptr && text[0] == '1';
}

// With the host lock held, once per host: the real clock, and findings collected rather than
// fatal inside pcscd.
void SetUp(Host &h) {
  if (h.setUp) return;
  h.setUp = true;
  kernel::UseRealClock();
  if (!FindingsFatal()) h.capture = std::make_unique<kernel::VerifierCapture>();
}

std::string Utf8(const std::u16string &text) {
  std::string out;
  for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// The symbolic name of the reader interface that the device in `slot` registered.
std::optional<std::u16string> InterfaceOfSlot(int slot) {
  const std::u16string prefix = u"\\??\\PCMCIA#SLOT" + std::u16string(1, char16_t(u'0' + slot)) + u"#";
  for (const std::u16string &name : kernel::EnabledInterfaces(GUID_DEVINTERFACE_SMARTCARD_READER)) {
    if (name.starts_with(prefix)) return name;
  }
  return std::nullopt;
}

int FreeSlot(const Host &h) {
  for (int slot = 0; slot < kernel::kSlotCount; ++slot) {
    bool used = false;
    for (const auto &entry : h.channels) used |= entry.second->slot == slot;
    if (!used && h.retiring.count(slot) == 0 && kernel::SlotPhysicalDevice(slot) == nullptr) return slot;
  }
  return -1;
}

// pcscd insists that a reader.conf DEVICENAME exists before it loads the handler, so it names a
// folder (made private by whoever sets the reader up) with the control socket inside; any other
// name is the socket's own path.
std::string SocketPathFor(std::string_view deviceName) {
  std::string path(deviceName);
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return path + "/" + kSocketInFolder;
  return path;
}

std::string ReaderName(uint32_t reader) { return "reader " + std::to_string(reader); }

// With the host lock held: the driver, loaded when the first channel needs it.
bool EnsureDriver(Host &h) {
  if (h.driver != nullptr) return true;
  SetUp(h);
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  h.driver = kernel::LoadDriver(HostedDriverEntry(), u"slotrw", &status);
  if (h.driver == nullptr)
    LogError("the driver did not load: DriverEntry answered " + StatusName(status));
  else if (LogDetail() >= Detail::kChannels)
    LogInfo("driver loaded");
  return h.driver != nullptr;
}

// The system's threads still run the handler's code: pcscd's unload must not unmap it, so the
// handler keeps itself loaded for the rest of the process.
void PinHandler() {
  Dl_info self;
  if (dladdr(reinterpret_cast<void *>(&PinHandler), &self) != 0 && self.dli_fname != nullptr) {
    dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
  }
}

// With the host lock held: after the last channel the driver goes, with the stand-in's checks
// for devices, pool, requests and registry handles left behind; then the stand-in's threads, so
// that no code of the handler runs while pcscd has no reader for it (it may unload it now).
void ReleaseDriverIfIdle(Host &h) {
  if (h.driver == nullptr || !h.channels.empty()) return;
  kernel::UnloadDriver(h.driver);
  h.driver = nullptr;
  const kernel::PoolUsage left = kernel::PoolOutstanding();
  if (left.blocks != 0) {
    LogError("after the driver unloaded " + std::to_string(left.blocks) + " pool blocks (" +
             std::to_string(left.bytes) + " bytes) are still allocated");
  } else if (LogDetail() >= Detail::kChannels) {
    LogInfo("driver unloaded, nothing left behind");
  }
  if (const kernel::SystemStop stop = kernel::StopSystemThreads(); stop != kernel::SystemStop::kStopped) {
    LogError(stop == kernel::SystemStop::kRequestsOutstanding
                 ? "the driver left requests behind: the system's threads keep running and the handler stays loaded"
                 : "the system's threads could not be stopped: the handler stays loaded");
    PinHandler();
  }
}

// A "sleep", "wake" or "suspend" line on any reader's socket: the whole hosted system sleeps or
// wakes, as a laptop would, with the power manager's sequence to every populated slot.
std::string SystemPowerLine(sim::SystemPower what) {
  Host &h = H();
  // On a control server's thread: no one holding the host lock waits for that thread.
  std::unique_lock<std::mutex> guard(h.lock);
  if (h.driver == nullptr) return "error no driver is loaded";
  NTSTATUS status = STATUS_SUCCESS;
  const char *failed = "";
  if (what != sim::SystemPower::kWake && !NT_SUCCESS(status = kernel::SystemSleep())) failed = "sleep";
  if (NT_SUCCESS(status) && what != sim::SystemPower::kSleep && !NT_SUCCESS(status = kernel::SystemWake())) {
    failed = "wake";
  }
  guard.unlock();
  if (LogDetail() >= Detail::kChannels) {
    LogInfo(std::string("system ") +
            (what == sim::SystemPower::kSleep  ? "asleep"
             : what == sim::SystemPower::kWake ? "awake"
                                               : "slept and woke") +
            (NT_SUCCESS(status) ? "" : std::string(": ") + failed + " answered " + StatusName(status)));
  }
  Pump();
  return NT_SUCCESS(status) ? "ok" : std::string("error ") + failed + " answered " + StatusName(status);
}

// With the host lock held: the channel's reader leaves the system (handle closed, device
// removed, slot power no longer followed); its slot stays taken until Retire.
void TakeOut(Host &h, Channel &c) {
  if (c.handle) {
    const NTSTATUS closed = kernel::CloseDevice(c.handle);
    if (!NT_SUCCESS(closed)) LogError(ReaderName(c.reader) + ": close answered " + StatusName(closed));
    c.handle.reset();
  }
  if (c.slot >= 0 && kernel::SlotPhysicalDevice(c.slot) != nullptr) {
    const NTSTATUS removed = kernel::RemoveSlot(c.slot);
    if (!NT_SUCCESS(removed)) {
      LogError(ReaderName(c.reader) + ": removal refused with " + StatusName(removed) + "; pulling it out");
      kernel::SurpriseRemoveSlot(c.slot);
    }
  }
  if (c.slot >= 0) {
    sim::FollowSlotPower(c.slot, nullptr);
    h.retiring.insert(c.slot);
  }
}

// Without the host lock (see Host::lock): the control server stops, waiting for the line it
// serves, then the reader gives its ports back and its slot is free.
void Retire(Host &h, Channel &c) {
  if (c.server) c.server->Stop();
  c.server.reset();
  c.device.reset();
  std::lock_guard<std::mutex> guard(h.lock);
  h.retiring.erase(c.slot);
}

// How long a new channel waits, without the host lock, for its kept card to be back: a CAC
// card's database opens in well under a second; a stalled one must not hold pcscd up for good.
constexpr auto kRestoreWait = std::chrono::seconds(5);

}  // namespace

std::shared_ptr<Channel> FindChannel(uint32_t lun) {
  Host &h = H();
  std::lock_guard<std::mutex> guard(h.tableLock);
  auto it = h.channels.find(lun >> 16);
  return it == h.channels.end() ? nullptr : it->second;
}

Ifd CreateChannel(uint32_t lun, std::string_view deviceName) {
  Host &h = H();
  const uint32_t reader = lun >> 16;
  Ifd answer = Ifd::kCommunicationError;
  std::shared_ptr<Channel> c;
  {
    std::lock_guard<std::mutex> guard(h.lock);
    if (h.channels.count(reader) != 0) {
      LogError(ReaderName(reader) + " is already open");
      return Ifd::kCommunicationError;
    }
    if (deviceName.empty()) {
      // The socket would go to a name anyone can take first in a shared folder.
      LogError(ReaderName(reader) +
               ": the reader.conf entry names no DEVICENAME (a private folder for the "
               "control socket); the reader is not served");
      return Ifd::kCommunicationError;
    }
    if (!EnsureDriver(h)) return Ifd::kCommunicationError;
    c = std::make_shared<Channel>();
    c->reader = reader;
    c->slot = FreeSlot(h);
    c->socketPath = SocketPathFor(deviceName);
    if (c->slot < 0) {
      LogError(ReaderName(reader) + ": every PC Card slot is taken");
      ReleaseDriverIfIdle(h);
      return Ifd::kCommunicationError;
    }
    // Each slot has its own port window, as the bus would assign it.
    c->portBase = sim::kDefaultPortBase + 0x10 * static_cast<ULONG>(c->slot);
    c->device = std::make_unique<sim::Reader>(c->portBase);
    // A replayed card's deviations from its session, and a card emulator behind the slot coming,
    // going and misbehaving, are what their user is looking for.
    c->device->SetLog([reader](const std::string &line) { LogError(ReaderName(reader) + ": " + line); });
    c->server = std::make_unique<sim::ControlServer>(*c->device);
    c->server->SetSystemPowerHook(SystemPowerLine);
    // The card stays in the slot while pcscd stops and starts again (on demand, for one), kept
    // in the entry's own folder; a socket named outright has no folder that is the reader's.
    if (!deviceName.empty() && c->socketPath != deviceName) {
      c->server->KeepState(sim::StatePathFor(c->socketPath),
                           [reader](const std::string &line) { LogError(ReaderName(reader) + ": " + line); });
    }
    std::string error;
    NTSTATUS status = STATUS_SUCCESS;
    std::optional<std::u16string> name;
    if (!c->device->Registered()) {
      LogError(ReaderName(reader) + ": ports at " + std::to_string(c->portBase) + " are taken");
    } else if (!c->server->Start(c->socketPath, &error)) {
      LogError(ReaderName(reader) + ": control socket: " + error);
    } else if (sim::FollowSlotPower(c->slot, c->device.get()),
               status = kernel::PopulateSlot(c->slot, h.driver,
                                             kernel::SlotResources{{kernel::PortDescriptor(c->portBase)}});
               !NT_SUCCESS(status)) {
      // The driver serves a limited number of readers; pcscd goes on with the others.
      LogError(ReaderName(reader) + ": the driver did not take the reader: " + StatusName(status));
    } else if (!(name = InterfaceOfSlot(c->slot))) {
      LogError(ReaderName(reader) + ": the driver registered no reader interface");
    } else if (status = kernel::OpenDevice(*name, &c->handle); !NT_SUCCESS(status)) {
      LogError(ReaderName(reader) + ": open answered " + StatusName(status));
      answer = ToIfd(status);
    } else {
      answer = Ifd::kSuccess;
    }
    if (answer != Ifd::kSuccess) {
      if (answer != Ifd::kNoSuchDevice) answer = Ifd::kCommunicationError;
      TakeOut(h, *c);
      ReleaseDriverIfIdle(h);
    } else {
      std::lock_guard<std::mutex> table(h.tableLock);
      h.channels[reader] = c;
      AnnounceReader(*c, std::string(deviceName));
      if (LogDetail() >= Detail::kChannels) {
        LogInfo(ReaderName(reader) + " in slot " + std::to_string(c->slot) + ", ports 0x" +
                [&] {
                  char t[8];
                  std::snprintf(t, sizeof t, "%X", c->portBase);
                  return std::string(t);
                }() +
                ", device " + Utf8(*name) + ", control socket " + c->socketPath);
      }
    }
  }
  if (answer != Ifd::kSuccess) {
    Retire(h, *c);
  } else if (!c->server->WaitRestored(kRestoreWait)) {
    LogError(ReaderName(reader) + ": the slot's saved state is still being restored; its card comes when it is");
  }
  Pump();
  return answer;
}

Ifd CloseChannel(uint32_t lun) {
  Host &h = H();
  const uint32_t reader = lun >> 16;
  std::shared_ptr<Channel> c;
  {
    std::lock_guard<std::mutex> guard(h.lock);
    auto it = h.channels.find(reader);
    if (it == h.channels.end()) return Ifd::kNoSuchDevice;
    c = it->second;
    {
      std::lock_guard<std::mutex> table(h.tableLock);
      h.channels.erase(it);
    }
    StopTracking(*c);
    TakeOut(h, *c);
    ReleaseDriverIfIdle(h);
  }
  Retire(h, *c);
  if (LogDetail() >= Detail::kChannels) LogInfo(ReaderName(reader) + " closed");
  Pump();
  return Ifd::kSuccess;
}

void Pump() {
  Host &h = H();
  // Called after every request, and there is almost never anything new: two atomic reads decide
  // that without the lock or a copy. Whatever lands after the look waits for the next call.
  const bool newFindings = h.capture != nullptr && h.capture->Size() != h.findings.load();
  if (!newFindings && kernel::EventLogSize() == 0) return;
  std::lock_guard<std::mutex> guard(h.pumpLock);
  for (const kernel::EventLogEntry &e : kernel::TakeEventLog()) {
    std::string text = "event log: " + StatusName(static_cast<uint32_t>(e.errorCode)) + ", final status " +
                       StatusName(static_cast<uint32_t>(e.finalStatus));
    for (const std::u16string &s : e.strings) text += ", \"" + Utf8(s) + "\"";
    LogError(text);
  }
  if (h.capture == nullptr) return;
  const std::vector<kernel::Violation> seen = h.capture->Violations();
  for (size_t i = h.findingsLogged; i < seen.size(); ++i) {
    LogCritical("DRIVER VERIFIER FINDING " + std::to_string(i + 1) + ": " + seen[i].check + ": " + seen[i].message);
  }
  h.findingsLogged = seen.size();
  h.findings.store(seen.size());
}

size_t VerifierFindings() {
  Pump();
  return H().findings.load();
}

size_t OpenChannels() {
  Host &h = H();
  std::lock_guard<std::mutex> guard(h.tableLock);
  return h.channels.size();
}

bool ReleaseHost() {
  std::lock_guard<std::mutex> making(hostMaking);
  Host *h = host.load(std::memory_order_relaxed);
  if (h == nullptr) return kernel::FreeSystemRecords();
  {
    std::lock_guard<std::mutex> guard(h->lock);
    if (h->driver != nullptr || !h->channels.empty() || !h->retiring.empty()) return false;
    if (kernel::StopSystemThreads() != kernel::SystemStop::kStopped) return false;
    h->capture.reset();
    if (!kernel::FreeSystemRecords()) {
      // Something still runs: the host stays, collecting findings as before.
      if (!FindingsFatal()) h->capture = std::make_unique<kernel::VerifierCapture>();
      return false;
    }
  }
  host.store(nullptr, std::memory_order_release);
  delete h;
  return true;
}

}  // namespace ifd
