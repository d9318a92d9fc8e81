// The service control manager, which knows one service: "SCardSvr", played by pcscd.
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "settings_internal.h"
#include "windows.h"

namespace win32::detail {
namespace {

// Records what an open handle refers to, so a manager handle is refused where a service handle is
// needed, and the reverse.
enum class ObjectKind { kManager, kService };

// Registry of open handles behind one mutex; nextHandle only grows, so a closed handle's value is
// not handed out again.
struct Objects {
  std::mutex lock;
  std::map<uintptr_t, ObjectKind> open;
  uintptr_t nextHandle = 0x5C0010;
};

Objects &O() {
  // Allocated once and never deleted, so the registry is still there for calls made while static
  // objects are being destroyed at exit.
  static Objects *o = new Objects;
  return *o;
}

SC_HANDLE NewObject(ObjectKind kind) {
  Objects &o = O();
  std::lock_guard guard(o.lock);
  uintptr_t h = o.nextHandle;
  // Steps of 4 keep handles distinct: the first call returns 0x5C0010, the next 0x5C0014, and so
  // on.
  o.nextHandle += 4;
  o.open[h] = kind;
  return reinterpret_cast<SC_HANDLE>(h);
}

bool IsObject(SC_HANDLE h, ObjectKind kind) {
  Objects &o = O();
  std::lock_guard guard(o.lock);
  auto it = o.open.find(reinterpret_cast<uintptr_t>(h));
  // A handle that is unknown, already closed, or of the other kind gives false.
  return it != o.open.end() && it->second == kind;
}

// True when something accepts connections on pcscd's socket.
bool PcscdAnswers() {
  const char *env = std::getenv("PCSCLITE_CSOCK_NAME");
  // An unset or empty PCSCLITE_CSOCK_NAME falls back to the default socket path.
  std::string path = env && *env ? env : "/run/pcscd/pcscd.comm";
  sockaddr_un addr{};
  // sun_path must also hold the terminating NUL, so a path as long as the array is refused rather
  // than truncated.
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Only whether connect succeeds matters; the socket is closed at once and nothing is exchanged.
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Fixed settings map straight to a state; kAuto and every value without a case here (kAbsent,
// kDenied) ask the live socket instead.
DWORD CurrentState(win32::SmartCardService s) {
  switch (s) {
    case win32::SmartCardService::kRunning: return SERVICE_RUNNING;
    case win32::SmartCardService::kStopped: return SERVICE_STOPPED;
    case win32::SmartCardService::kStartPending: return SERVICE_START_PENDING;
    case win32::SmartCardService::kStopPending: return SERVICE_STOP_PENDING;
    case win32::SmartCardService::kPaused: return SERVICE_PAUSED;
    default: return PcscdAnswers() ? SERVICE_RUNNING : SERVICE_STOPPED;
  }
}

}  // namespace
}  // namespace win32::detail

using namespace win32::detail;

extern "C" {

SC_HANDLE WINAPI OpenSCManagerA(LPCSTR lpMachineName, LPCSTR lpDatabaseName, DWORD dwDesiredAccess) {
  if (lpMachineName && *lpMachineName) {
    SetLastError(ERROR_ACCESS_DENIED);  // no remote machines here
    return nullptr;
  }
  // A null or empty database name means the default; any other name except ServicesActive,
  // compared without case, is rejected.
  if (lpDatabaseName && *lpDatabaseName && strcasecmp(lpDatabaseName, "ServicesActive") != 0) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  // A refused administrator right: only connecting and enumerating remain allowed.
  constexpr DWORD kUserRights = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
  // Only the low 16 bits, the object-specific rights, are checked: under kDenied
  // SC_MANAGER_CONNECT or GENERIC_READ passes, while SC_MANAGER_CREATE_SERVICE is refused.
  if (CurrentSettings().service == win32::SmartCardService::kDenied && (dwDesiredAccess & ~kUserRights & 0xFFFF)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return NewObject(ObjectKind::kManager);
}

// The desired access is ignored; only the manager handle, the service name and the kAbsent setting
// decide.
SC_HANDLE WINAPI OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD /*dwDesiredAccess*/) {
  if (!IsObject(hSCManager, ObjectKind::kManager)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!lpServiceName) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  // The name compares without case, so "scardsvr" opens the service too.
  if (strcasecmp(lpServiceName, "SCardSvr") != 0 || CurrentSettings().service == win32::SmartCardService::kAbsent) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  return NewObject(ObjectKind::kService);
}

BOOL WINAPI QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
  if (!IsObject(hService, ObjectKind::kService)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!lpServiceStatus) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The state is read fresh on each query, so a changed setting or pcscd starting shows on the
  // next call with the same handle.
  DWORD state = CurrentState(CurrentSettings().service);
  *lpServiceStatus = SERVICE_STATUS{};
  lpServiceStatus->dwServiceType = SERVICE_WIN32_SHARE_PROCESS;
  lpServiceStatus->dwCurrentState = state;
  // Stop and shutdown are offered only while the service reports running.
  lpServiceStatus->dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  return TRUE;
}

BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject) {
  Objects &o = O();
  std::lock_guard guard(o.lock);
  // Handles of either kind close here; a second close of the same handle finds nothing and fails.
  if (o.open.erase(reinterpret_cast<uintptr_t>(hSCObject)) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"
