// The ISO/IEC 7816-4 application every card model runs: a small file system and a few commands.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim.h"

namespace sim {

// One command APDU in short form; `le` is 1 to 256 when the command expects data back.
struct Apdu {
  uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
  Bytes data;
  std::optional<uint32_t> le;
};

struct ApduResult {
  Bytes data;
  uint16_t sw = 0x9000;
};

// Status words used by the application.
inline constexpr uint16_t kSwOk = 0x9000;
inline constexpr uint16_t kSwEndOfFile = 0x6282;
inline constexpr uint16_t kSwWrongLength = 0x6700;
inline constexpr uint16_t kSwSecurity = 0x6982;
inline constexpr uint16_t kSwBlocked = 0x6983;
inline constexpr uint16_t kSwConditions = 0x6985;
inline constexpr uint16_t kSwNoCurrentEf = 0x6986;
inline constexpr uint16_t kSwFileNotFound = 0x6A82;
inline constexpr uint16_t kSwNoSpace = 0x6A84;
inline constexpr uint16_t kSwWrongP1P2 = 0x6A86;
inline constexpr uint16_t kSwRefNotFound = 0x6A88;
inline constexpr uint16_t kSwWrongOffset = 0x6B00;
inline constexpr uint16_t kSwWrongIns = 0x6D00;
inline constexpr uint16_t kSwWrongClass = 0x6E00;

class CardApp {
 public:
  CardApp();

  // Forgets what a reset forgets: current file, PIN state. File contents and tries remain.
  void Reset();

  // The status word that ends the command on its header alone, or 0 when the card goes on.
  uint16_t CheckHeader(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2) const;

  // True for the commands whose P3 is Le in a 5-byte T=0 command (case 2).
  static bool ReturnsData(uint8_t cla, uint8_t ins);

  // Runs one command. Response data are produced when `le` is set or `wantData` (T=0 case 3
  // commands whose data the terminal fetches with GET RESPONSE). The answer is the card's own,
  // good until its next command.
  const ApduResult &Process(const Apdu &apdu, bool wantData);

  std::optional<Bytes> File(uint16_t fid) const;

 private:
  struct Node {
    uint16_t fid;
    bool isDf;
    int parent;  // index, -1 for the MF
    Bytes aid;
    Bytes content;
    bool pinToUpdate;
  };

  int Find(uint16_t fid) const;
  Bytes Fcp(int node) const;
  // Each command fills in result_ (cleared, status 9000, before it runs).
  void Answer(uint16_t sw) { result_.sw = sw; }
  void Select(const Apdu &a, bool wantData);
  void ReadBinary(const Apdu &a);
  void UpdateBinary(const Apdu &a);
  void GetChallenge(const Apdu &a);
  void Verify(const Apdu &a);
  void Echo(const Apdu &a, bool wantData);

  std::vector<Node> nodes_;
  int currentDf_ = 0;
  int currentEf_ = -1;
  bool pinVerified_ = false;
  int pinTries_ = 3;
  uint32_t rng_ = 0x1234567u;
  ApduResult result_;
};

}  // namespace sim
