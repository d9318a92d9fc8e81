// User-side I/O: open by symbolic name, buffered device I/O control (synchronous or not, with
// cancel), and close as cleanup followed by close once the handle's requests are done.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kernel_internal.h"

namespace kernel {

void LastHandleClosed(PDEVICE_OBJECT pdo);

class UserHandle {
 public:
  FILE_OBJECT file{};
  PDEVICE_OBJECT top = nullptr;
  PDEVICE_OBJECT pdo = nullptr;
  // A request counts itself in, then looks for cleanup; cleanup is marked, then the count is
  // looked at (all sequentially consistent): either the request sees the cleanup and backs out,
  // or the close sees the request and is left to its end. No lock on a request's way.
  std::atomic<int> outstanding{0};
  std::atomic<bool> cleanedUp{false};
  std::mutex lock;         // the close decision
  bool closeSent = false;  // under lock
};

namespace {

PDEVICE_OBJECT Bottom(PDEVICE_OBJECT device) {
  while (Ext(device)->attachedTo != nullptr) device = Ext(device)->attachedTo;
  return device;
}

NTSTATUS SendSimple(UserHandle *h, UCHAR major) {
  PIRP irp = AllocateSystemIrp(h->top->StackSize, nullptr);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  irp->RequestorMode = UserMode;
  irp->Tail.Overlay.OriginalFileObject = &h->file;
  PIO_STACK_LOCATION stack = FirstStackLocation(irp);
  stack->MajorFunction = major;
  stack->FileObject = &h->file;
  const NTSTATUS status = CallAndWait(h->top, irp);
  IoFreeIrp(irp);
  return status;
}

// The close, once cleanup has run and the handle's last request is done.
void SendCloseIfDue(UserHandle *h) {
  if (!h->cleanedUp.load() || h->outstanding.load() > 0) return;
  {
    std::lock_guard<std::mutex> guard(h->lock);
    if (h->closeSent) return;
    h->closeSent = true;
  }
  SendSimple(h, IRP_MJ_CLOSE);
  PDEVICE_OBJECT pdo = h->pdo;
  const bool last = Ext(pdo)->openHandles.fetch_sub(1) == 1;
  ObDereferenceObject(h->top);
  if (last) LastHandleClosed(pdo);
  ObDereferenceObject(pdo);
}

// Fills in a device-control request from user mode on the handle `h`, its system buffer
// holding the input.
void SetUpDeviceControl(PIRP irp, UserHandle &h, PVOID system, ULONG code, ULONG inputLength, ULONG outputLength) {
  irp->RequestorMode = UserMode;
  irp->AssociatedIrp.SystemBuffer = system;
  irp->Tail.Overlay.OriginalFileObject = &h.file;
  PIO_STACK_LOCATION stack = FirstStackLocation(irp);
  stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  stack->FileObject = &h.file;
  stack->Parameters.DeviceIoControl.IoControlCode = code;
  stack->Parameters.DeviceIoControl.InputBufferLength = inputLength;
  stack->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
}

// A request of the handle's has ended: the close may now be due.
void RequestEnded(UserHandle *h) {
  h->outstanding.fetch_sub(1);
  SendCloseIfDue(h);
}

// A request of the handle's begins; false, with nothing left counted, once cleanup has run.
bool RequestBegins(UserHandle *h) {
  h->outstanding.fetch_add(1);
  if (!h->cleanedUp.load()) return true;
  RequestEnded(h);
  return false;
}

// The bytes of output a completed device-control request hands back: none after an error, and
// never more than the caller's buffer (a driver that claims more is a verifier finding).
ULONG_PTR OutputLength(PIRP done, ULONG outputLength) {
  ULONG_PTR information = done->IoStatus.Information;
  if (information > outputLength) {
    Violate("IRP_INFORMATION_TOO_LARGE", "a device control request completed with " + std::to_string(information) +
                                             " bytes of output for a buffer of " + std::to_string(outputLength));
    information = outputLength;
  }
  const NTSTATUS status = done->IoStatus.Status;
  const bool error = status < 0 && (static_cast<ULONG>(status) >> 30) == 3;
  return error ? 0 : information;
}

class AsyncImpl : public AsyncIoControl {
 public:
  AsyncImpl(std::shared_ptr<UserHandle> handle, ULONG outputLength)
      : handle_(std::move(handle)), outputLength_(outputLength) {}

  ~AsyncImpl() override {
    if (irp_ != nullptr) {
      if (!Done()) Cancel();
      Wait();
      IoFreeIrp(irp_);
    }
    std::free(system_);
    if (counted_) RequestEnded(handle_.get());
  }

  NTSTATUS Start(ULONG code, const void *input, ULONG inputLength) {
    // Counted in before anything else, as a waited request is: once the close has seen no request
    // of the handle's, none reaches the driver.
    if (!RequestBegins(handle_.get())) return STATUS_INVALID_HANDLE;
    counted_ = true;
    const ULONG length = inputLength > outputLength_ ? inputLength : outputLength_;
    if (length > 0) {
      system_ = std::calloc(1, length);
      if (system_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
      if (input != nullptr && inputLength > 0) std::memcpy(system_, input, inputLength);
    }
    irp_ = AllocateSystemIrp(handle_->top->StackSize, [this](PIRP done) { Finish(done); });
    if (irp_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    SetUpDeviceControl(irp_, *handle_, system_, code, inputLength, outputLength_);
    IofCallDriver(handle_->top, irp_);
    return STATUS_PENDING;
  }

  bool Done() const override {
    std::lock_guard<std::mutex> guard(lock_);
    return done_;
  }

  NTSTATUS Wait() override {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return done_; });
    return status_;
  }

  std::optional<NTSTATUS> WaitFor(uint32_t ms) override {
    std::unique_lock<std::mutex> guard(lock_);
    if (!changed_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return done_; })) return std::nullopt;
    return status_;
  }

  bool Cancel() override {
    if (Done()) return false;
    return IoCancelIrp(irp_) != FALSE;
  }

  std::vector<UCHAR> Output() const override {
    std::lock_guard<std::mutex> guard(lock_);
    return output_;
  }

 private:
  void Finish(PIRP done) {
    std::vector<UCHAR> output;
    const NTSTATUS status = done->IoStatus.Status;
    const ULONG_PTR information = OutputLength(done, outputLength_);
    if (information > 0) {
      const auto *bytes = static_cast<const UCHAR *>(system_);
      output.assign(bytes, bytes + information);
    }
    std::lock_guard<std::mutex> guard(lock_);
    output_ = std::move(output);
    status_ = status;
    done_ = true;
    changed_.notify_all();
  }

  std::shared_ptr<UserHandle> handle_;
  ULONG outputLength_;
  void *system_ = nullptr;
  bool counted_ = false;  // among the handle's outstanding requests
  PIRP irp_ = nullptr;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  bool done_ = false;
  NTSTATUS status_ = STATUS_PENDING;
  std::vector<UCHAR> output_;
};

}  // namespace

NTSTATUS OpenDevice(std::u16string_view symbolicName, std::shared_ptr<UserHandle> *handle) {
  PDEVICE_OBJECT top = ResolveSymbolicName(symbolicName);
  if (top == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  auto h = std::make_shared<UserHandle>();
  h->top = top;
  h->pdo = Bottom(top);
  ObReferenceObject(h->pdo);  // an old system may remove the device while the handle is open
  h->file.Type = 5;
  h->file.Size = sizeof(FILE_OBJECT);
  h->file.DeviceObject = top;
  Ext(h->pdo)->openHandles.fetch_add(1);
  const NTSTATUS status = SendSimple(h.get(), IRP_MJ_CREATE);
  if (!NT_SUCCESS(status)) {
    const bool last = Ext(h->pdo)->openHandles.fetch_sub(1) == 1;
    ObDereferenceObject(top);
    if (last) LastHandleClosed(h->pdo);
    ObDereferenceObject(h->pdo);
    return status;
  }
  *handle = std::move(h);
  return status;
}

NTSTATUS CloseDevice(const std::shared_ptr<UserHandle> &handle) {
  if (!handle) return STATUS_INVALID_HANDLE;
  if (handle->cleanedUp.load()) return STATUS_INVALID_HANDLE;
  const NTSTATUS status = SendSimple(handle.get(), IRP_MJ_CLEANUP);
  handle->cleanedUp.store(true);
  SendCloseIfDue(handle.get());
  return status;
}

std::unique_ptr<AsyncIoControl> StartDeviceIoControl(const std::shared_ptr<UserHandle> &handle, ULONG code,
                                                     const void *input, ULONG inputLength, ULONG outputLength) {
  if (!handle) return nullptr;
  auto request = std::make_unique<AsyncImpl>(handle, outputLength);
  if (request->Start(code, input, inputLength) != STATUS_PENDING) return nullptr;
  return request;
}

// The caller waits here for its request, so the system buffer and the completion signal live on
// its stack and the output is copied straight out: the request packet is the one allocation,
// where the general asynchronous request allocates its state, buffer and output as well.
NTSTATUS DeviceIoControl(const std::shared_ptr<UserHandle> &handle, ULONG code, const void *input, ULONG inputLength,
                         void *output, ULONG outputLength, ULONG *returned) {
  if (returned != nullptr) *returned = 0;
  if (!handle) return STATUS_INVALID_HANDLE;
  UserHandle *h = handle.get();
  if (!RequestBegins(h)) return STATUS_INVALID_HANDLE;
  // A smart card request fits the stack buffer; a larger one (none today) takes the heap.
  constexpr ULONG kStackBuffer = 512;
  alignas(std::max_align_t) UCHAR local[kStackBuffer];
  const ULONG length = inputLength > outputLength ? inputLength : outputLength;
  void *system = nullptr;
  if (length > kStackBuffer) {
    system = std::calloc(1, length);
  } else if (length > 0) {
    std::memset(local, 0, length);
    system = local;
  }
  // The completer sets the signal in one atomic step and touches the event no more: the wait
  // may end, and the event go, the moment it is set.
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  PIRP irp = (length == 0 || system != nullptr)
                 ? AllocateSystemIrp(h->top->StackSize, [&done](PIRP) { KeSetEvent(&done, IO_NO_INCREMENT, FALSE); })
                 : nullptr;
  if (irp == nullptr) {
    if (system != local) std::free(system);
    RequestEnded(h);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (input != nullptr && inputLength > 0) std::memcpy(system, input, inputLength);
  SetUpDeviceControl(irp, *h, system, code, inputLength, outputLength);
  IofCallDriver(h->top, irp);
  WaitForSignal(&done);
  const NTSTATUS status = irp->IoStatus.Status;
  const ULONG_PTR information = OutputLength(irp, outputLength);
  if (information > 0) {
    if (output != nullptr) std::memcpy(output, system, information);
    if (returned != nullptr) *returned = static_cast<ULONG>(information);
  }
  IoFreeIrp(irp);
  if (system != local) std::free(system);
  RequestEnded(h);
  return status;
}

}  // namespace kernel
