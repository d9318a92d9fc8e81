// The virtual reader: the hardware behind the driver's two-port window, its firmware, the cards
// in its slot, scripted faults, a wire trace, and the control socket that `slotrw-sim` speaks.
//
// Port window (base + 0 data register, base + 1 status register), status bits:
//   0x01 data ready, 0x02 busy, 0x10 parity error (the last data byte read came with a
//   parity error; shown until the next data byte is read), 0x20 card present, 0x80 (only
//   with 0x20) a card inserted and not reset since (any reset attempt clears it). The
//   presence fault can make bits 0x20 and 0x80 read otherwise, 0x80 alone included.
// An unplugged reader reads 0xFF on both registers and drops every write.
//
// Link: blocks NAD PCB LEN INF LRC. NAD 0x12 blocks are for the firmware, answered with NAD
// 0x21; NAD 0x00 blocks are card T=1 blocks, handed to a powered T=1 card unchanged and its
// block handed back unchanged (no card, an unpowered card or a T=0 card: no reply at all).
//
// Link rules of the firmware: an I-block with the expected N(S) is taken (a chained one is
// acknowledged with R(N(R))); an answer longer than Timing::maxInf is chained and continued on
// each matching acknowledgement; any other R-block makes the reader repeat its last block
// (its own R-blocks included); a damaged block (LRC, NAD, LEN 255, written while busy) gets
// R 0x81|N(R); an I-block out of sequence or an unexpected S-block gets R 0x82|N(R);
// S(RESYNCH) sets both sequence numbers to 0 and is answered 0xE0; S(IFS request) is echoed
// in 0xE1 (the reader's own block size stays Timing::maxInf); S(ABORT) drops the command.
// A command running longer than Timing::wtxThresholdUs sends S(WTX request) (INF: the time
// still needed, in thresholds) once per threshold until its answer is ready; the S(WTX
// response)'s INF is not used. Bytes of a block left unfinished for Timing::rxGapUs are
// forgotten.
//
// Reader answers (the INF of the answer blocks, reassembled):
//   byte 0     the command's second byte (C0, E6, E1, E7, 23, 31, ...), 0x00 for a command
//              that does not start with D0
//   byte 1, 2  number of data bytes behind the status byte, high byte first
//   byte 3     status (kRs* in wire.h)
//   byte 4..   data: ATR after a reset, card response (data, SW1 SW2) after D0 23, 20 version
//              bytes after D0 C0, 3 slot bytes after D0 31 (see wire.h and SlotInfo below).
//              A card exchange (D0 23) that fails without a card response (no card, card
//              pulled, mute or faulty card, not possible) still carries the two bytes
//              kFailedExchangeSw; failed resets and PPS carry no data.
//
// Commands: D0 C0 version; D0 E6 00 xx cold reset; D0 E6 01 xx warm reset; D0 E1 power down;
// D0 E7 PPS; D0 23 T=0 command TPDU (CLA INS P1 P2 P3 [data]); D0 31 slot info:
//   data = [flags (0x01 present, 0x02 powered, 0x04 inserted and not reset since),
//           protocol (0 none, 1 T=0, 2 T=1), ATR length].
//
// All times are on the shared kernel clock (kernel::ClockNowUs()); the reader never moves it.
// Every member of Reader may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hal.h"
#include "wire.h"

namespace sim {

using Bytes = std::vector<uint8_t>;

// Status register bits.
inline constexpr uint8_t kStatusDataReady = 0x01;
inline constexpr uint8_t kStatusBusy = 0x02;
inline constexpr uint8_t kStatusParityError = 0x10;
inline constexpr uint8_t kStatusCardPresent = 0x20;
inline constexpr uint8_t kStatusNotResetSinceInsert = 0x80;

// Default I/O port base of a reader.
inline constexpr ULONG kDefaultPortBase = 0x2E0;

// ---- Cards ---------------------------------------------------------------------------------

enum class CardKind { kT0, kT1, kDual, kInverse, kMute, kUpsideDown };

// The name used on the command line and the control socket: t0, t1, dual, inverse, mute,
// upside-down.
const char *CardKindName(CardKind kind);

// The kind named `name` (exact, lower case), or nullopt.
std::optional<CardKind> ParseCardKind(std::string_view name);

// What a card is: its ATR, the protocols it accepts and how it behaves electrically.
struct CardProfile {
  std::string name;
  Bytes atr;              // empty: the card never answers a reset
  bool acceptsT0 = true;  // protocols the card agrees to in a PPS exchange
  bool acceptsT1 = false;
  bool contactsReachable = true;  // false: inserted upside down, cannot be powered
  uint32_t workUs = 2000;         // the card's time to process one command
};

// The ready-made card of `kind`. ATRs:
//   t0       3B 14 11 53 4C 54 30                     (TA1 = 11, T=0)
//   t1       3B 84 81 31 FE 45 53 4C 54 31 xx          (T=1, IFSC 254, BWI 4, CWI 5, TCK)
//   dual     3B 84 80 31 FE 45 53 4C 54 44 xx          (T=0 first, T=1 offered, TCK)
//   inverse  3F 14 11 53 4C 54 49                     (inverse convention, T=0)
//   mute, upside-down: no ATR (the T=0 profile otherwise)
CardProfile MakeCard(CardKind kind);

// Card application, the same on every ready-made card (ISO/IEC 7816-4, short APDUs):
//   MF 3F00
//     EF 0001  transparent, 64 bytes, free to read and update
//     EF 0002  transparent, 1024 bytes, free to read and update (load tests)
//     DF 7F10  AID F0 53 4C 4F 54 52 57 01
//       EF 6F01  transparent, 32 bytes, update needs VERIFY of PIN 1 ("1234", 3 tries)
//   SELECT 00 A4 (P1 00 by FID, 04 by AID; P2 00 returns an FCP, 0C none), READ BINARY 00 B0,
//   UPDATE BINARY 00 D6, GET CHALLENGE 00 84 (1 to 32 bytes), VERIFY 00 20 00 01,
//   GET RESPONSE 00 C0 (T=0 only; case 4 over T=0 answers 61xx), and the echo 80 EC 00 00:
//   with Le only it returns Le bytes (i & 0xFF pattern), with data it returns the data.
inline constexpr uint16_t kFidMf = 0x3F00;
inline constexpr uint16_t kFidSmall = 0x0001;
inline constexpr uint16_t kFidLarge = 0x0002;
inline constexpr uint16_t kFidApp = 0x7F10;
inline constexpr uint16_t kFidPinFile = 0x6F01;

// The emulated CAC card: its application is libcacard's, over the certificates and keys of an
// NSS database (the database password is the card's PIN). Its name on the command line and the
// control socket is "cac". Over T=0 it answers a reset with libcacard's own ATR; over T=1 with
// one made from it (the same historical bytes, T=1 only, IFSC 254). A process serves one
// database and one set of certificate names, on at most 4 cards at a time (see cac_card.h).
inline constexpr size_t kMaxCacCerts = 3;
struct CacOptions {
  std::string nssDb;                                             // folder of an NSS sql database (cert9.db, key4.db)
  std::vector<std::string> certs = {"cert1", "cert2", "cert3"};  // nicknames, 1 to kMaxCacCerts
  bool t1 = false;
};
inline constexpr const char *kCacCardName = "cac";

// A recorded session replayed as the card (see session_file.h and replay_card.h): its ATR and
// answers come from the session file. Its name on the command line and the control socket is
// "replay".
struct ReplayOptions {
  std::string session;  // absolute path of the session file
  bool loose = false;   // answer commands out of the recorded order
  int protocol = 0;     // 0 as the session's ATR offers, 1 T=0 only, 2 T=1 only
};
inline constexpr const char *kReplayCardName = "replay";

// ---- Timing and faults ---------------------------------------------------------------------

// Reader timings and behaviour switches; every time in microseconds of the shared clock.
// Reader::SetTiming takes any values, so that tests can model a broken reader; a control line
// ("set") refuses the ones no real reader could have: rx-gap-us below kMinRxGapUs or not above
// byte-in-us (the reader forgets every block it is sent), and wtx-threshold-us above
// kMaxWtxThresholdUs (a long command's first answer byte comes after a host's 2 s limit).
inline constexpr uint32_t kMinRxGapUs = 1000;
inline constexpr uint32_t kMaxWtxThresholdUs = 1900000;
struct Timing {
  uint32_t byteInUs = 10;              // busy after taking a written byte
  uint32_t byteOutUs = 10;             // spacing of reply bytes on the data register
  uint32_t commandUs = 300;            // firmware work on a block before its reply starts
  uint32_t cardCharUs = 100;           // one character on the card line
  uint32_t resetUs = 2000;             // card reset before its first ATR character
  uint32_t wtxThresholdUs = 1000000;   // commands running longer send S(WTX request) this often
  uint32_t rxGapUs = 50000;            // a gap this long inside a driver block discards the block
  bool busyWhileWorking = true;        // hold busy from a complete block until its reply starts
  uint32_t maxInf = 254;               // answers longer than this are chained (1 to 254)
  bool warmResetWithoutAtr = false;    // warm reset of a powered card answers 0xAA, no ATR
  uint32_t cardTurnaroundUs = 200;     // a T=1 card's own delay before any block it sends
  std::optional<uint32_t> cardWorkUs;  // replaces every card's own work time per command
};

// Entries a reader's wire trace keeps unless told otherwise (16 bytes each).
inline constexpr size_t kDefaultTraceLimit = 8192;

// Ready-made timings, by the name the control socket uses:
//   fast       Timing{} as above: a quick card line (100 us a character), the default (the
//              demo and the tests run on it)
//   instant    every reader and card delay zero, so only the host's own work remains
//   realistic  the card line as declared: 9600 bit/s at 3.571 MHz (F 372, D 1, one etu
//              104.17 us), a character 12 etu (1250 us); ATR after 40000 clock cycles
//              (11.2 ms); reader port times and card work as in the fast profile
std::optional<Timing> TimingProfile(std::string_view name);
inline constexpr uint32_t kRealisticCharUs = 1250;

// The time the reader's model spends on the wire, summed over blocks: for each block from the
// driver, the time its bytes take to go in at the reader's pace (byte-in) plus the time from
// its last byte to the last byte of the reply being readable (firmware work, card line, card
// work, byte-out). What a host that waits for nothing else would need.
struct WireTime {
  uint64_t us = 0;
  uint64_t blocks = 0;  // driver blocks that got a reply
};

// "Reply block" is any block the reader puts on the wire (link or card block); faults of one
// kind are used up in the order scripted, `count` of them at a time where a count applies.
enum class FaultKind {
  kStuckBusy,  // busy held for `us` from now (0: until ClearFaults)
  kNoReply,    // the next `count` reply blocks are worked out but never reach the wire, so an
               // R-block with error from the driver brings them after all
  kGap,        // the next reply block pauses `us` before its byte `index`
  kParity,     // the next reply block's byte `index` is flagged with a parity error
  kBadLrc,     // the next reply block's LRC is inverted
  kBadNad,     // the next reply block's NAD is 0x55
  kBadLen,     // the next reply block's LEN byte is `value` (default LEN + 1), body unchanged
  kRError,     // the next `count` link replies go out as R 0x82|N(R); the real block is the
               // one repeated on the driver's R-block with error
  kWtx,        // the next firmware command sends `count` S(WTX request) blocks (INF 1), one per
               // S(WTX response), before its answer
  kPullCard,   // the card leaves halfway through the next card command (reset, PPS, T=0
               // exchange: status 0xAD; card T=1 block: no reply)
  kSlowCard,   // the card takes `us` more per command (stays until cleared; 0 clears)
  kStatus,     // the next firmware answer carries status `value` (default 0xD6) and `bytes`
               // as its data (none by default)
  kAnswer,     // the next firmware answer's INF is `bytes`, exactly
  kMuteCard,   // the card stays silent for the next `count` card commands: a reset or PPS
               // answers 0xD4, a T=0 exchange 0xD4 with kFailedExchangeSw, a card T=1 block
               // gets no reply
  kPresence,   // for `us` from now (0: until ClearFaults) the status register's bits 0x20 and
               // 0x80 read as in `value` (default 0x80), whatever the slot holds
};

struct Fault {
  FaultKind kind = FaultKind::kNoReply;
  uint32_t count = 1;
  uint32_t index = 0;
  uint64_t us = 0;
  std::optional<uint8_t> value;
  Bytes bytes;

  // Builders, e.g. Fault::Of(FaultKind::kGap).Index(3).Us(150000).
  static Fault Of(FaultKind kind) {
    Fault f;
    f.kind = kind;
    return f;
  }
  Fault &Count(uint32_t n) { return count = n, *this; }
  Fault &Index(uint32_t i) { return index = i, *this; }
  Fault &Us(uint64_t t) { return us = t, *this; }
  Fault &Value(uint8_t v) { return value = v, *this; }
  Fault &Data(Bytes b) { return bytes = std::move(b), *this; }
};

// ---- Wire trace ----------------------------------------------------------------------------

enum class Direction { kToReader, kFromReader };

// One byte on the data register: written by the driver, or read by it from the reader.
struct TraceEntry {
  uint64_t timeUs = 0;
  Direction direction = Direction::kToReader;
  uint8_t value = 0;
  bool parityError = false;
};

// "   12.345678 ms -> 12" style line for one byte ('!' after a byte flagged with parity error).
std::string FormatTraceEntry(const TraceEntry &entry);

// One line per run of bytes in one direction, e.g. "      0.012 ms  -> 12 00 02 D0 C0 00".
std::string FormatTrace(std::span<const TraceEntry> entries);

// Bytes as upper-case hex pairs joined by `separator` ('\0': no separator).
std::string HexString(std::span<const uint8_t> bytes, char separator = ' ');

// Parses hex pairs, ignoring spaces and colons between pairs; nullopt on any other character,
// an odd number of digits or more than `maxBytes` bytes.
std::optional<Bytes> ParseHex(std::string_view text, size_t maxBytes = 512);

// XOR of all bytes (the epilogue of a block).
uint8_t Lrc(std::span<const uint8_t> bytes);

// ---- The reader ----------------------------------------------------------------------------

struct SlotInfo {
  bool plugged = true;
  bool present = false;
  bool powered = false;
  bool notResetSinceInsert = false;
  int protocol = 0;  // 0 none, 1 T=0, 2 T=1
  std::string cardName;
  Bytes atr;
  std::string remote;            // a card emulator's address ("listen tcp:127.0.0.1:35963"), if any
  bool remoteConnected = false;  // the emulator is connected and its card in the slot
};

struct RemoteOptions;

class Reader : public kernel::PortDevice {
 public:
  // Claims ports [portBase, portBase + 2) with the HAL stand-in; see Registered().
  explicit Reader(ULONG portBase = kDefaultPortBase);
  // Releases the ports; no port call reaches the reader after this.
  ~Reader() override;
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;

  // False when the port window was already claimed by another device.
  bool Registered() const;
  ULONG PortBase() const;

  // Puts a card into the slot (a card already there is removed first).
  void InsertCard(CardKind kind);
  // As above with `atr` in place of the model's ATR (1 to 256 bytes; longer is cut to 256).
  void InsertCard(CardKind kind, const Bytes &atr);
  // A card of any profile; an ATR over 256 bytes is cut to 256.
  void InsertCard(const CardProfile &profile);
  // An emulated CAC card; on failure the slot stays as it was and `error` says why in one line.
  bool InsertCacCard(const CacOptions &options, std::string *error);
  // A card replaying a recorded session; on failure (the file refused or damaged) the slot stays
  // as it was and `error` says why in one line, with the file's line number for damage.
  bool InsertReplayCard(const ReplayOptions &options, std::string *error);
  // A card emulator speaking the vpcd card protocol over a socket (remote_card.h): the slot
  // listens or connects, and holds a card while an emulator is connected. Whatever served the
  // slot before goes; on failure the slot stays as it was and `error` says why in one line.
  bool InsertRemoteCard(const RemoteOptions &options, std::string *error);
  // Takes the card out (and closes a card emulator's socket); nothing happens with an empty slot.
  void RemoveCard();

  // Records every exchange of the slot's card into a new session file at `path` (written over
  // only with `overwrite`) until StopRecording or the card leaves; a card in the slot now is
  // named with its ATR first, else the recording begins with the next card put in. A recording
  // under way is stopped first. False with a one-line `error` when the file is refused.
  bool StartRecording(const std::string &path, bool overwrite, std::string *error);
  // Stops the recording; the path it was writing to, or "" when there was none.
  std::string StopRecording();

  // Where the reader's own notes go, one line each (a replayed card's deviations, a card
  // emulator's connection, which goes to standard error while none is set); may be called
  // on any thread that drives the reader. Set it before the cards that use it are put in.
  void SetLog(std::function<void(const std::string &)> log);
  SlotInfo Slot() const;

  // Contents of a card file by FID (the MF's EFs or the application's), or nullopt.
  std::optional<Bytes> CardFile(uint16_t fid) const;

  // Scripts a fault; faults of one kind apply in the order added.
  void AddFault(const Fault &fault);
  void ClearFaults();
  // Faults still waiting to happen (a running stuck-busy or slow card counts).
  size_t PendingFaults() const;

  Timing GetTiming() const;
  void SetTiming(const Timing &timing);

  // The four version digits reported in the low nibbles of version bytes 11, 13, 14, 15.
  void SetFirmwareVersion(uint8_t major, uint8_t minor1, uint8_t minor2, uint8_t minor3);

  // Unplugged: both registers read 0xFF, writes are lost. Replug restarts the firmware: link
  // sequence numbers 0, card unpowered (still inserted, marked as not reset since).
  void Unplug();
  void Replug();

  // The recorded bytes, oldest first (at most the trace limit, default kDefaultTraceLimit; older
  // dropped).
  std::vector<TraceEntry> Trace() const;
  // The bytes recorded after the first `*seen` ever recorded (those still kept, oldest first);
  // `*seen` becomes the count recorded so far. A reader of the trace that keeps its own count
  // takes only what is new without taking it from anyone else; a clear does not reset the count.
  std::vector<TraceEntry> TraceSince(uint64_t *seen) const;
  void ClearTrace();
  void SetTraceLimit(size_t entries);

  // The modelled wire time since the reader was made or the last ClearWireTime.
  WireTime GetWireTime() const;
  // Starts again from zero; returns what was counted until now.
  WireTime ClearWireTime();

  // kernel::PortDevice: the data and status registers.
  UCHAR ReadPort(ULONG offset) override;
  void WritePort(ULONG offset, UCHAR value) override;

 private:
  // Closes a card emulator's socket, taking its card out.
  void StopRemote();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A reader in a PC Card slot of the kernel stand-in's bus: the slot's power switches its plug
// (off unplugs it, on plugs it in again). A null reader takes the hook away.
void FollowSlotPower(int slot, Reader *reader);

// ---- Control ---------------------------------------------------------------------------------

// Line commands of the control socket (one line in, one line out, "ok ..." or "error ..."):
//   status                        ok plugged=yes present=yes powered=no protocol=none
//                                    card=t0 atr=3B1411534C5430
//   insert [CARD] [ATRHEX]        CARD t0|t1|dual|inverse|mute|upside-down (default t0);
//                                 the ATR may be given as atr=ATRHEX too
//   insert cac DIR [t0|t1] [CERT,CERT,CERT]
//                                 the emulated CAC card over the NSS database in DIR (T=0 and
//                                 cert1,cert2,cert3 by default); DIR is an absolute path, used
//                                 only when it, every folder above it and its database files
//                                 belong to root or the process's user and no one else may write
//                                 them (a sticky folder of root's such as /tmp may sit above); or with
//                                 the words nss-db=DIR protocol=t0|t1 certs=CERT,CERT in any order
//   insert replay PATH [loose] [t0|t1]
//                                 a card replaying the session file at PATH (strict unless
//                                 loose; the protocol as its ATR offers unless named)
//   record PATH [force] | record off
//                                 records the slot's card into a new session file at PATH
//                                 (force: write over one that is there), or stops
//   insert remote listen|connect tcp:[HOST:]PORT|unix:PATH [t0|t1]
//                                 a card emulator speaking the vpcd card protocol, listened for
//                                 (on 127.0.0.1 unless HOST is named) or connected to; the
//                                 protocol its ATR names unless given; status adds
//                                 remote=listen:tcp:... emulator=connected|waiting
//   remove | unplug | replug
//   fault NAME [ARGS]             see FaultHelp()
//   set NAME VALUE                a Timing field (byte-in-us, byte-out-us, command-us,
//                                 card-char-us, reset-us, wtx-threshold-us, rx-gap-us, max-inf,
//                                 busy-while-working, warm-reset-without-atr,
//                                 card-turnaround-us, card-work-us: a number or "card")
//   timing PROFILE                fast, instant or realistic (see TimingProfile)
//   wire [clear]                  ok wire-us=N blocks=M (the modelled wire time; clear: after
//                                 reporting, starts again from zero)
//   trace [clear]                 ok entries=N (clear empties it)
//   trace dump FROM               ok total=N next=M bytes=TIME>HEX,TIME<HEX!,... one page of
//                                 the trace from entry FROM (us; > to reader, < from it, ! parity)
//   sleep | wake | suspend        the system the reader's driver runs in goes to sleep, wakes,
//                                 or both in turn; served only where a SystemPowerHook is given
//   help
//   version                       ok slotrw-control N (kControlVersion)
// Lines are at most kControlMaxLine bytes of printable ASCII: room for the longest line, a
// 300-byte "fault answer", with some spaces to spare.
inline constexpr size_t kControlMaxLine = 640;
// What "version" answers: docs/CONTROL.md says what each number means.
inline constexpr int kControlVersion = 1;

// A verb of the control line and how many words may follow it.
struct ControlVerb {
  std::string_view name;
  size_t minArgs, maxArgs;
};
// The verb named `name`, or nullptr when there is none.
const ControlVerb *FindControlVerb(std::string_view name);

// What a "sleep", "wake" or "suspend" line asks of the system around the reader.
enum class SystemPower { kSleep, kWake, kSuspend };
// Carries such a request to whoever hosts the reader's driver (the reader itself knows no
// driver); returns the reply line, "ok ..." or "error ...".
using SystemPowerHook = std::function<std::string(SystemPower)>;

// Runs one control line against `reader` and returns the reply line (no newline). Without
// `power` the system power lines are refused.
std::string HandleControlLine(Reader &reader, std::string_view line, const SystemPowerHook &power = nullptr);

// Fault names and arguments, one per line, for help texts.
std::string FaultHelp();

// $SLOTRW_SIM_SOCKET if set, else $XDG_RUNTIME_DIR/slotrw-sim.sock, else
// /tmp/slotrw-sim-<uid>.sock.
std::string DefaultSocketPath();

// Serves the control socket of one reader on a thread of its own. Stop it (or destroy it)
// before the reader. At most 8 clients at once; a client idle for 10 s is dropped.
class ControlServer {
 public:
  explicit ControlServer(Reader &reader);
  ~ControlServer();  // stops
  ControlServer(const ControlServer &) = delete;
  ControlServer &operator=(const ControlServer &) = delete;

  // Serves "sleep", "wake" and "suspend" through `hook`, run on the server's thread (so a Stop
  // must not wait for anything the hook waits for). Set it before Start.
  void SetSystemPowerHook(SystemPowerHook hook);
  // Keeps the slot's lasting state (the card in it, the timing) in the file at `statePath`,
  // so that a reader made anew takes up where the last one stopped: Start replays it, every
  // control line that changes it and Stop write it. `report` gets one line about a file that
  // was ignored or could not be written. Set it before Start.
  void KeepState(const std::string &statePath, std::function<void(const std::string &)> report);
  // Binds `path` (a stale socket file is replaced; a live one is refused) and starts serving.
  // The kept state is replayed on the server's thread before it answers its first line (an
  // emulated CAC card's database is opened then, which may take long): Start does not wait.
  bool Start(const std::string &path, std::string *error);
  // Waits up to `limit` for the kept state's replay; true once it is over or when there is none.
  bool WaitRestored(std::chrono::milliseconds limit);
  // Stops serving and removes the socket file.
  void Stop();
  const std::string &Path() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Where the lasting state of the reader served at `socketPath` is kept: beside the socket,
// "control.sock" becoming "control.state" (any other name gets ".state" added).
std::string StatePathFor(const std::string &socketPath);

// Sends one line to the control socket at `path` and reads the one-line reply (timeout in ms).
bool ControlRequest(const std::string &path, std::string_view line, std::string *reply, std::string *error,
                    int timeoutMs = 3000);

}  // namespace sim
