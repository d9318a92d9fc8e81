// The emulated CAC card: a card application served by libcacard over certificates and keys in
// an NSS database, behind the reader's own transports.
//
// libcacard and NSS keep one state per process: one database, and a fixed set of emulated
// cards made when the emulator starts. So the emulator starts with the first CAC card inserted
// (in any reader of the process), with kCacCards cards that readers take and give back per
// insertion; it stops when the process (or the module holding it) goes.
#pragma once

#include <memory>
#include <string>

#include "sim.h"

namespace sim {

inline constexpr size_t kCacCards = 4;

class CacCard {
 public:
  // Takes one of the emulator's cards, starting the emulator on `options.nssDb` if it has not
  // started; nullptr with a one-line `error` when the folder is refused (see OpenTrustedFolder:
  // NSS runs the libraries its module list names), the database cannot serve or no card is
  // free. The emulator reads the folder through a descriptor it keeps open.
  static std::unique_ptr<CacCard> Open(const CacOptions &options, std::string *error);
  ~CacCard();  // gives the card back, unpowered
  CacCard(const CacCard &) = delete;
  CacCard &operator=(const CacCard &) = delete;

  // libcacard's own ATR (a T=0 card's).
  const Bytes &Atr() const { return atr_; }

  // Cold start of the card application: selected applet and login forgotten.
  void PowerOn();
  void PowerOff();

  // One command APDU in, the response APDU (data, SW1 SW2) out, both as the card sees them.
  Bytes Transmit(const Bytes &apdu);

 private:
  explicit CacCard(size_t index, Bytes atr) : index_(index), atr_(std::move(atr)) {}
  size_t index_;
  Bytes atr_;
};

// The ATR of the T=1 form: libcacard's interface bytes TA1..TC1 and historical bytes, TD1
// announcing T=1 only, TD2 giving TA3 = IFSC 254 and TB3 = BWI 2, CWI 5, and TCK. A block
// waiting time of 0.4 s covers the emulator's slowest command (an RSA-2048 operation takes
// milliseconds) and keeps a host's recovery from a card pulled mid-command short.
Bytes CacT1Atr(const Bytes &t0Atr);

}  // namespace sim
