// The card application: file selection, binary files, PIN, challenge and echo.
#include "card_app.h"

#include <algorithm>

namespace sim {
namespace {

// Each VERIFY compares its data with this value byte for byte, so a PIN of another length never
// matches.
const Bytes kPin = {'1', '2', '3', '4'};
const Bytes kAppAid = {0xF0, 0x53, 0x4C, 0x4F, 0x54, 0x52, 0x57, 0x01};

// Each byte is its index plus `seed`, wrapping at 256: size 3 with seed 0x80 gives 80 81 82. A
// read at any offset can then be checked against its position.
Bytes Pattern(size_t size, uint8_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i + seed);
  return b;
}

}  // namespace

// The order of the nodes is relied on. Index 0 is the MF, which Reset and a SELECT by FID with no
// data make current. The `parent` fields are indexes into this list, so the PIN file's parent 3 is
// the application DF. Only the PIN file needs a verified PIN before UPDATE BINARY.
CardApp::CardApp() {
  nodes_.push_back({kFidMf, true, -1, {}, {}, false});
  nodes_.push_back({kFidSmall, false, 0, {}, Pattern(64, 0x00), false});
  nodes_.push_back({kFidLarge, false, 0, {}, Pattern(1024, 0x80), false});
  nodes_.push_back({kFidApp, true, 0, kAppAid, {}, false});
  nodes_.push_back({kFidPinFile, false, 3, {}, Bytes(32, 0x00), true});
}

void CardApp::Reset() {
  currentDf_ = 0;
  currentEf_ = -1;
  pinVerified_ = false;
}

// SELECT is not listed, so the P3 of a 5-byte SELECT is never read as Le.
bool CardApp::ReturnsData(uint8_t cla, uint8_t ins) {
  if (cla == 0x80) return ins == 0xEC;
  return cla == 0x00 && (ins == 0xB0 || ins == 0x84 || ins == 0xC0);
}

// For SELECT, P1 must be 00 (by FID) or 04 (by name), and P2 must be 00 (FCP returned) or 0C (no
// data). READ and UPDATE BINARY refuse P1 bit 8, which keeps the P1-P2 offset at 0x7FFF or below.
// VERIFY needs P1 00 and P2 01.
uint16_t CardApp::CheckHeader(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2) const {
  if (cla == 0x80) {
    if (ins != 0xEC) return kSwWrongIns;
    return (p1 || p2) ? kSwWrongP1P2 : 0;
  }
  if (cla != 0x00) return kSwWrongClass;
  switch (ins) {
    case 0xA4: return ((p1 != 0x00 && p1 != 0x04) || (p2 != 0x00 && p2 != 0x0C)) ? kSwWrongP1P2 : 0;
    case 0xB0:
    case 0xD6: return (p1 & 0x80) ? kSwWrongP1P2 : 0;
    case 0x84: return (p1 || p2) ? kSwWrongP1P2 : 0;
    case 0x20:
      if (p1 != 0) return kSwWrongP1P2;
      return p2 != 0x01 ? kSwRefNotFound : 0;
    case 0xC0: return (p1 || p2) ? kSwWrongP1P2 : 0;
    default: return kSwWrongIns;
  }
}

const ApduResult &CardApp::Process(const Apdu &a, bool wantData) {
  // The answer of the command before is cleared, not dropped: its room serves this one.
  result_.data.clear();
  result_.sw = kSwOk;
  // A nonzero status from the header ends the command before any file, PIN or random state is
  // touched.
  if (uint16_t sw = CheckHeader(a.cla, a.ins, a.p1, a.p2)) {
    Answer(sw);
  } else if (a.cla == 0x80) {
    Echo(a, wantData);
  } else {
    switch (a.ins) {
      case 0xA4: Select(a, wantData); break;
      case 0xB0: ReadBinary(a); break;
      case 0xD6: UpdateBinary(a); break;
      case 0x84: GetChallenge(a); break;
      case 0x20: Verify(a); break;
      default: Answer(kSwWrongIns);  // GET RESPONSE is the T=0 transport's, not ours
    }
  }
  return result_;
}

// This is a linear scan where the first match wins; it gives -1 when no node has the FID.
int CardApp::Find(uint16_t fid) const {
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].fid == fid) return static_cast<int>(i);
  }
  return -1;
}

// The body holds tags 82 (descriptor), 83 (FID), 80 (size, EFs only) and 84 (AID, when there is
// one). For the 64-byte EF the body is 82 01 01 83 02 FID-hi FID-lo 80 02 00 40, which is 11
// bytes, so the FCP is 62 0B followed by those 11 bytes, 13 bytes in all.
Bytes CardApp::Fcp(int node) const {
  const Node &n = nodes_[node];
  Bytes body = {0x82,
                0x01,
                static_cast<uint8_t>(n.isDf ? 0x38 : 0x01),
                0x83,
                0x02,
                static_cast<uint8_t>(n.fid >> 8),
                static_cast<uint8_t>(n.fid)};
  if (!n.isDf) {
    body.insert(body.end(),
                {0x80, 0x02, static_cast<uint8_t>(n.content.size() >> 8), static_cast<uint8_t>(n.content.size())});
  }
  if (!n.aid.empty()) {
    body.push_back(0x84);
    body.push_back(static_cast<uint8_t>(n.aid.size()));
    body.insert(body.end(), n.aid.begin(), n.aid.end());
  }
  // Built byte by byte: GCC 12 at -O2 misreads an insert into a braced-list vector as an overrun.
  Bytes fcp;
  fcp.reserve(body.size() + 2);
  fcp.push_back(0x62);
  fcp.push_back(static_cast<uint8_t>(body.size()));
  fcp.insert(fcp.end(), body.begin(), body.end());
  return fcp;
}

void CardApp::Select(const Apdu &a, bool wantData) {
  int node = -1;
  // By FID, no data selects the MF, exactly two bytes name a FID, and any other length gives 6700.
  if (a.p1 == 0x00) {
    if (a.data.empty()) {
      node = 0;
    } else if (a.data.size() != 2) {
      return Answer(kSwWrongLength);
    } else {
      node = Find(static_cast<uint16_t>(a.data[0] << 8 | a.data[1]));
    }
  } else {
    // By name, the data must be 1 to 16 bytes. The loop does not stop at a match, so the last node
    // with an equal AID wins.
    if (a.data.empty() || a.data.size() > 16) return Answer(kSwWrongLength);
    for (size_t i = 0; i < nodes_.size(); ++i) {
      if (!nodes_[i].aid.empty() && nodes_[i].aid == a.data) node = static_cast<int>(i);
    }
  }
  if (node < 0) return Answer(kSwFileNotFound);
  // Selecting a DF clears the current EF, so a READ BINARY right after it gives 6986. Selecting an
  // EF makes its parent the current DF.
  if (nodes_[node].isDf) {
    currentDf_ = node;
    currentEf_ = -1;
  } else {
    currentDf_ = nodes_[node].parent;
    currentEf_ = node;
  }
  // The FCP is built only for P2 00, and only when Le is present or T=0 asked for data. It is then
  // cut to Le: with Le 5, the first 5 of the 13 bytes are returned and the status stays 9000.
  if (a.p2 == 0x00 && (a.le || wantData)) {
    result_.data = Fcp(node);
    if (a.le && result_.data.size() > *a.le) result_.data.resize(*a.le);
  }
}

void CardApp::ReadBinary(const Apdu &a) {
  if (currentEf_ < 0) return Answer(kSwNoCurrentEf);
  if (!a.le) return Answer(kSwWrongLength);
  const Bytes &content = nodes_[currentEf_].content;
  // The offset is P1-P2. With READ BINARY at offset 0x3C and Le 8 on the 64-byte EF: offset 60, n
  // = min(8, 4) = 4, so four bytes are returned with 6282.
  const size_t offset = static_cast<size_t>(a.p1) << 8 | a.p2;
  // An offset equal to the file size is already past the end and gives 6B00 with no data.
  if (offset >= content.size()) return Answer(kSwWrongOffset);
  const size_t n = std::min<size_t>(*a.le, content.size() - offset);
  result_.data.assign(content.begin() + offset, content.begin() + offset + n);
  if (n < *a.le) result_.sw = kSwEndOfFile;
}

void CardApp::UpdateBinary(const Apdu &a) {
  if (currentEf_ < 0) return Answer(kSwNoCurrentEf);
  if (a.data.empty()) return Answer(kSwWrongLength);
  Node &ef = nodes_[currentEf_];
  // The checks run in this order: no current EF, empty data, PIN, offset, space. The first that
  // fails decides the status word.
  if (ef.pinToUpdate && !pinVerified_) return Answer(kSwSecurity);
  const size_t offset = static_cast<size_t>(a.p1) << 8 | a.p2;
  if (offset >= ef.content.size()) return Answer(kSwWrongOffset);
  // The write is all or nothing. Writing 5 bytes at offset 60 of the 64-byte EF gives 6A84 and
  // leaves the file unchanged.
  if (a.data.size() > ef.content.size() - offset) return Answer(kSwNoSpace);
  std::copy(a.data.begin(), a.data.end(), ef.content.begin() + offset);
}

void CardApp::GetChallenge(const Apdu &a) {
  // Le must be present and at most 32, and the command must carry no data; otherwise 6700.
  if (!a.le || *a.le > 32 || !a.data.empty()) return Answer(kSwWrongLength);
  for (uint32_t i = 0; i < *a.le; ++i) {
    // This xorshift step uses shifts 13, 17 and 5, and each step gives the low byte of the state.
    // Reset does not touch rng_, so the sequence goes on across resets.
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 17;
    rng_ ^= rng_ << 5;
    result_.data.push_back(static_cast<uint8_t>(rng_));
  }
}

void CardApp::Verify(const Apdu &a) {
  if (pinTries_ == 0) return Answer(kSwBlocked);
  // Empty data only asks for the state: 9000 when verified, else 63Cx with the tries left, e.g.
  // 63C2 after one wrong PIN.
  if (a.data.empty()) return Answer(pinVerified_ ? kSwOk : static_cast<uint16_t>(0x63C0 | pinTries_));
  // A PIN shorter than 4 or longer than 8 bytes costs no try.
  if (a.data.size() < 4 || a.data.size() > 8) return Answer(kSwWrongLength);
  if (a.data == kPin) {
    pinTries_ = 3;
    pinVerified_ = true;
    return;
  }
  // A wrong PIN also cancels an earlier success. The third wrong try gives 6983, and from then on
  // every VERIFY, even the right PIN, gives 6983, since Reset keeps the tries.
  pinVerified_ = false;
  --pinTries_;
  return Answer(pinTries_ == 0 ? kSwBlocked : static_cast<uint16_t>(0x63C0 | pinTries_));
}

// Data sent is returned when asked for, cut to Le. With no data and Le 4 the answer is 00 01 02
// 03. With neither, only 9000 is returned.
void CardApp::Echo(const Apdu &a, bool wantData) {
  if (!a.data.empty()) {
    if (a.le || wantData) result_.data.assign(a.data.begin(), a.data.end());
    if (a.le && result_.data.size() > *a.le) result_.data.resize(*a.le);
  } else if (a.le) {
    for (uint32_t i = 0; i < *a.le; ++i) result_.data.push_back(static_cast<uint8_t>(i));
  }
}

// Only EFs are given: a DF or an unknown FID gives nullopt. The contents include every UPDATE
// BINARY so far.
std::optional<Bytes> CardApp::File(uint16_t fid) const {
  const int n = Find(fid);
  if (n < 0 || nodes_[n].isDf) return std::nullopt;
  return nodes_[n].content;
}

}  // namespace sim
