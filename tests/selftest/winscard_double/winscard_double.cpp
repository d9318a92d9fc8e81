// The winscard test double: pcsc-lite's entry points answered from a script.
//
// Environment syntax (SLOTRW_WINSCARD_DOUBLE), read once when the library is
// loaded, entries separated by ';':
//   readers=NAME|NAME...     listed readers (empty value: none)
//   slot=empty|present|unavailable
//   establish=CODE  release=CODE  list=CODE  connect=CODE  disconnect=CODE
//   status=CODE              result of every status poll
// CODE is a number in C syntax (0x8010000A, 0, ...).
#include "winscard_double.h"

#include <PCSC/winscard.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

namespace winscard_double {
namespace {

// Holds all mutable state of the double. `contexts` and `cards` keep the handles handed out and
// not yet released, so later calls can tell a live handle from a stale one. `polls` counts status
// polls. `everyStatus` is set only by the `status` key of loadScript and cleared by reset; queued
// `statusResults` take precedence over it.
struct State {
  Script script;
  std::vector<Call> calls;
  std::set<SCARDCONTEXT> contexts;
  std::set<SCARDHANDLE> cards;
  unsigned polls = 0;
  std::optional<long> everyStatus;  // from the environment only
};

// A function-local static is constructed on first use, so it is ready even when
// loadFromEnvironment's constructor calls loadScript during static initialisation.
State &state() {
  static State s;
  return s;
}

// A name is known if it is in `readers` or in `extraKnownReaders`. `rawListing` is not consulted,
// so a reader that appears only in a raw listing is unknown to connect and status polls.
bool knows(const std::string &name) {
  const Script &s = state().script;
  return std::find(s.readers.begin(), s.readers.end(), name) != s.readers.end() ||
         std::find(s.extraKnownReaders.begin(), s.extraKnownReaders.end(), name) != s.extraKnownReaders.end();
}

bool validContext(SCARDCONTEXT c) { return state().contexts.count(c) != 0; }

// Builds the PC/SC multi-string: each name followed by a NUL, then one closing NUL. For example,
// readers {"A","B"} give "A\0B\0\0", five bytes, and no readers give two NULs. A set `rawListing`
// is returned unchanged.
std::string multiString() {
  const Script &s = state().script;
  if (s.rawListing) return *s.rawListing;
  std::string out;
  for (const auto &r : s.readers) {
    out += r;
    out.push_back('\0');
  }
  out.push_back('\0');
  if (s.readers.empty()) out.push_back('\0');
  return out;
}

Call makeCall(const char *function, std::int64_t handle) {
  Call call;
  call.function = function;
  call.handle = handle;
  return call;
}

// Every entry point returns through here, so every answer, errors included, lands in calls() with
// its result. It returns the result so callers can pass it straight back.
long record(Call call, long result) {
  call.result = result;
  state().calls.push_back(std::move(call));
  return result;
}

// strtoull with base 0 takes hex ("0x"), octal (leading "0") or decimal, and any trailing
// character fails. The number keeps only its low 32 bits and is converted through LONG, the type
// of the library's result constants, so "0x8010000A" compares equal to the matching SCARD_
// constant.
bool parseCode(const std::string &v, long &out) {
  if (v.empty()) return false;
  char *end = nullptr;
  const unsigned long long n = std::strtoull(v.c_str(), &end, 0);
  if (*end != '\0') return false;
  // Result codes are 32-bit patterns; pcsc-lite hands them out as LONG.
  out = static_cast<long>(static_cast<LONG>(static_cast<std::uint32_t>(n)));
  return true;
}

// The constructor of this static object runs when the library is loaded, so a separate process can
// configure the double through the environment. A false return from loadScript is ignored and the
// default script stays.
struct LoadFromEnvironment {
  LoadFromEnvironment() {
    if (const char *text = std::getenv("SLOTRW_WINSCARD_DOUBLE")) loadScript(text);
  }
} loadFromEnvironment;

}  // namespace

Script &script() { return state().script; }

// The environment is not re-read, so a process configured that way loses its script and its
// every-poll status code here.
void reset() {
  State &s = state();
  s.script = Script{};
  s.calls.clear();
  s.contexts.clear();
  s.cards.clear();
  s.polls = 0;
  s.everyStatus.reset();
}

const std::vector<Call> &calls() { return state().calls; }

std::vector<std::string> callNames() {
  std::vector<std::string> names;
  for (const auto &c : state().calls) names.push_back(c.function);
  return names;
}

unsigned statusPolls() { return state().polls; }

// Parses into copies (`next`, `every`) and commits only at the end, so any syntax error leaves
// both untouched. Keys that are not mentioned keep their current values, so a script layers onto
// what is in force. Empty items, from ";;" or a trailing ';', are skipped.
bool loadScript(const std::string &text) {
  Script next = state().script;
  std::optional<long> every = state().everyStatus;
  std::size_t pos = 0;
  // `<=` lets the item after the last ';' be read. After it `pos` is size()+1, which ends the
  // loop.
  while (pos <= text.size()) {
    std::size_t end = text.find(';', pos);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(pos, end - pos);
    pos = end + 1;
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos) return false;
    const std::string key = item.substr(0, eq);
    const std::string value = item.substr(eq + 1);
    long code = 0;
    // Replaces the whole list. "readers=" gives no readers because of the empty-value guard.
    // "readers=A||B" gives three names with an empty middle one, and "readers=A|" gives "A" and an
    // empty name.
    if (key == "readers") {
      next.readers.clear();
      std::size_t p = 0;
      while (!value.empty() && p <= value.size()) {
        std::size_t bar = value.find('|', p);
        if (bar == std::string::npos) bar = value.size();
        next.readers.push_back(value.substr(p, bar - p));
        p = bar + 1;
      }
    } else if (key == "slot") {
      if (value == "empty")
        next.slot = Slot::Empty;
      else if (value == "present")
        next.slot = Slot::Present;
      else if (value == "unavailable")
        next.slot = Slot::Unavailable;
      else
        return false;
    } else if (!parseCode(value, code)) {
      return false;
    } else if (key == "establish") {
      next.establishResult = code;
    } else if (key == "release") {
      next.releaseResult = code;
    } else if (key == "list") {
      next.listResult = code;
    } else if (key == "connect") {
      next.connectResult = code;
    } else if (key == "disconnect") {
      next.disconnectResult = code;
    } else if (key == "status") {
      // Stored outside Script, so a test that assigns to script() keeps it, while reset clears it.
      every = code;
    } else {
      return false;
    }
  }
  state().script = std::move(next);
  state().everyStatus = every;
  return true;
}

}  // namespace winscard_double

using winscard_double::Call;
using winscard_double::Slot;
using winscard_double::state;

extern "C" {

// Records the scope and whether both reserved pointers were null. A scripted non-success result
// wins, and a scripted success falls through to the model. Each success hands out the same
// `contextValue`, so the set holds it once and one release invalidates it for every holder.
PCSC_API LONG SCardEstablishContext(DWORD dwScope, LPCVOID pvReserved1, LPCVOID pvReserved2, LPSCARDCONTEXT phContext) {
  Call call = winscard_double::makeCall("SCardEstablishContext", 0);
  call.arg1 = dwScope;
  call.reservedNull = pvReserved1 == nullptr && pvReserved2 == nullptr;
  const auto &s = state().script;
  if (s.establishResult && *s.establishResult != SCARD_S_SUCCESS)
    return winscard_double::record(call, *s.establishResult);
  if (phContext == nullptr) return winscard_double::record(call, SCARD_E_INVALID_PARAMETER);
  *phContext = static_cast<SCARDCONTEXT>(s.contextValue);
  state().contexts.insert(*phContext);
  call.handle = *phContext;
  return winscard_double::record(call, SCARD_S_SUCCESS);
}

// Any scripted release result, success included, returns without touching `contexts`, so the
// context stays valid for later calls. Otherwise an unknown or already released context gives
// SCARD_E_INVALID_HANDLE.
PCSC_API LONG SCardReleaseContext(SCARDCONTEXT hContext) {
  Call call = winscard_double::makeCall("SCardReleaseContext", hContext);
  const auto &s = state().script;
  if (s.releaseResult) return winscard_double::record(call, *s.releaseResult);
  if (state().contexts.erase(hContext) == 0) return winscard_double::record(call, SCARD_E_INVALID_HANDLE);
  return winscard_double::record(call, SCARD_S_SUCCESS);
}

// `arg1` records the length the caller offered before it is overwritten. The checks run in this
// order: scripted result (any value wins outright), live context, length pointer, then readers.
PCSC_API LONG SCardListReaders(SCARDCONTEXT hContext, LPCSTR mszGroups, LPSTR mszReaders, LPDWORD pcchReaders) {
  Call call = winscard_double::makeCall("SCardListReaders", hContext);
  call.groupsNull = mszGroups == nullptr;
  call.arg1 = pcchReaders ? *pcchReaders : 0;
  const auto &s = state().script;
  if (s.listResult) return winscard_double::record(call, *s.listResult);
  if (!winscard_double::validContext(hContext)) return winscard_double::record(call, SCARD_E_INVALID_HANDLE);
  if (pcchReaders == nullptr) return winscard_double::record(call, SCARD_E_INVALID_PARAMETER);
  // A raw listing is handed out even when `readers` is empty.
  if (s.readers.empty() && !s.rawListing) return winscard_double::record(call, SCARD_E_NO_READERS_AVAILABLE);
  const std::string list = winscard_double::multiString();
  // A null buffer is the sizing pass: only the length is reported. A buffer that is too small gets
  // the needed length and SCARD_E_INSUFFICIENT_BUFFER; offering 4 for "A\0B\0\0" reports 5.
  if (mszReaders != nullptr) {
    if (*pcchReaders < list.size()) {
      *pcchReaders = list.size();
      return winscard_double::record(call, SCARD_E_INSUFFICIENT_BUFFER);
    }
    std::memcpy(mszReaders, list.data(), list.size());
  }
  *pcchReaders = s.listedLength ? *s.listedLength : list.size();
  return winscard_double::record(call, SCARD_S_SUCCESS);
}

PCSC_API LONG SCardGetStatusChange(SCARDCONTEXT hContext, DWORD dwTimeout, SCARD_READERSTATE *rgReaderStates,
                                   DWORD cReaders) {
  // The poll is counted and the hook runs before any check, so rejected polls count too, and the
  // hook can change `slot` or the queued results for the poll under way.
  auto &st = state();
  const unsigned index = st.polls++;
  if (st.script.onStatusPoll) st.script.onStatusPoll(index);
  Call call = winscard_double::makeCall("SCardGetStatusChange", hContext);
  call.arg1 = dwTimeout;
  call.arg2 = cReaders;
  if (rgReaderStates != nullptr && cReaders >= 1) {
    call.reader = rgReaderStates[0].szReader ? rgReaderStates[0].szReader : "";
    // Keep the current state where the reader name is not needed to tell it.
    call.arg2 = (static_cast<std::uint64_t>(rgReaderStates[0].dwCurrentState) << 32) | cReaders;
  }
  auto &s = st.script;
  // A queued entry replaces the every-poll code for this poll only. A queued 0 lets the model
  // answer even when `everyStatus` would force an error.
  std::optional<long> forced = st.everyStatus;
  if (!s.statusResults.empty()) {
    forced = s.statusResults.front();
    s.statusResults.pop_front();
  }
  if (forced && *forced != SCARD_S_SUCCESS) return winscard_double::record(call, *forced);
  if (!winscard_double::validContext(hContext)) return winscard_double::record(call, SCARD_E_INVALID_HANDLE);
  if (rgReaderStates == nullptr || cReaders != 1) return winscard_double::record(call, SCARD_E_INVALID_PARAMETER);
  SCARD_READERSTATE &rs = rgReaderStates[0];
  if (rs.szReader == nullptr || !winscard_double::knows(rs.szReader))
    return winscard_double::record(call, SCARD_E_UNKNOWN_READER);
  DWORD now = SCARD_STATE_EMPTY;
  if (s.slot == Slot::Present) now = SCARD_STATE_PRESENT;
  if (s.slot == Slot::Unavailable) now = SCARD_STATE_UNAVAILABLE;
  // Only a zero-timeout poll whose current state, with the CHANGED bit ignored, already matches
  // times out. Any other poll returns at once as changed, so the double never blocks. For example,
  // with the slot Empty and current state EMPTY, timeout 0 gives SCARD_E_TIMEOUT, and timeout 1000
  // gives success with EMPTY|CHANGED.
  if (now == (rs.dwCurrentState & ~static_cast<DWORD>(SCARD_STATE_CHANGED)) && dwTimeout == 0) {
    rs.dwEventState = now;
    return winscard_double::record(call, SCARD_E_TIMEOUT);
  }
  rs.dwEventState = now | SCARD_STATE_CHANGED;
  // Other states leave `cbAtr` and `rgbAtr` as the caller set them.
  if (now == SCARD_STATE_PRESENT) {
    static const unsigned char atr[] = {0x3B, 0x02, 0x14, 0x50};
    rs.cbAtr = sizeof atr;
    std::memcpy(rs.rgbAtr, atr, sizeof atr);
  }
  return winscard_double::record(call, SCARD_S_SUCCESS);
}

PCSC_API LONG SCardConnect(SCARDCONTEXT hContext, LPCSTR szReader, DWORD dwShareMode, DWORD dwPreferredProtocols,
                           LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol) {
  auto &s = state().script;
  // The hook runs before the script is read, so it can change what this very call answers.
  if (s.onConnect) s.onConnect();
  Call call = winscard_double::makeCall("SCardConnect", hContext);
  call.reader = szReader ? szReader : "";
  call.arg1 = dwShareMode;
  call.arg2 = dwPreferredProtocols;
  if (s.connectResult && *s.connectResult != SCARD_S_SUCCESS) return winscard_double::record(call, *s.connectResult);
  if (!winscard_double::validContext(hContext)) return winscard_double::record(call, SCARD_E_INVALID_HANDLE);
  if (szReader == nullptr || !winscard_double::knows(szReader))
    return winscard_double::record(call, SCARD_E_UNKNOWN_READER);
  // An Unavailable slot also reports a removed card.
  if (s.slot != Slot::Present) return winscard_double::record(call, SCARD_W_REMOVED_CARD);
  if (phCard == nullptr || pdwActiveProtocol == nullptr)
    return winscard_double::record(call, SCARD_E_INVALID_PARAMETER);
  *phCard = static_cast<SCARDHANDLE>(s.cardHandle);
  *pdwActiveProtocol = static_cast<DWORD>(s.activeProtocol);
  // Every connect hands out the same `cardHandle`, so the set holds it once.
  state().cards.insert(*phCard);
  return winscard_double::record(call, SCARD_S_SUCCESS);
}

PCSC_API LONG SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition) {
  Call call = winscard_double::makeCall("SCardDisconnect", hCard);
  call.arg1 = dwDisposition;
  const auto &s = state().script;
  // The handle is dropped even when the scripted result is an error.
  if (s.disconnectResult) {
    state().cards.erase(hCard);
    return winscard_double::record(call, *s.disconnectResult);
  }
  if (state().cards.erase(hCard) == 0) return winscard_double::record(call, SCARD_E_INVALID_HANDLE);
  return winscard_double::record(call, SCARD_S_SUCCESS);
}

}  // extern "C"
