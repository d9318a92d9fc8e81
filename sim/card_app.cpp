// The card application: file selection, binary files, PIN, challenge and echo.
#include "card_app.h"

#include <algorithm>

namespace sim {
namespace {

const Bytes kPin = {'1', '2', '3', '4'};
const Bytes kAppAid = {0xF0, 0x53, 0x4C, 0x4F, 0x54, 0x52, 0x57, 0x01};

Bytes Pattern(size_t size, uint8_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i + seed);
  return b;
}

ApduResult Sw(uint16_t sw) { return ApduResult{{}, sw}; }

}  // namespace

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

bool CardApp::ReturnsData(uint8_t cla, uint8_t ins) {
  if (cla == 0x80) return ins == 0xEC;
  return cla == 0x00 && (ins == 0xB0 || ins == 0x84 || ins == 0xC0);
}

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

ApduResult CardApp::Process(const Apdu &a, bool wantData) {
  if (uint16_t sw = CheckHeader(a.cla, a.ins, a.p1, a.p2)) return Sw(sw);
  if (a.cla == 0x80) return Echo(a, wantData);
  switch (a.ins) {
    case 0xA4: return Select(a, wantData);
    case 0xB0: return ReadBinary(a);
    case 0xD6: return UpdateBinary(a);
    case 0x84: return GetChallenge(a);
    case 0x20: return Verify(a);
    default: return Sw(kSwWrongIns);  // GET RESPONSE is the T=0 transport's, not ours
  }
}

int CardApp::Find(uint16_t fid) const {
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].fid == fid) return static_cast<int>(i);
  }
  return -1;
}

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

ApduResult CardApp::Select(const Apdu &a, bool wantData) {
  int node = -1;
  if (a.p1 == 0x00) {
    if (a.data.empty()) {
      node = 0;
    } else if (a.data.size() != 2) {
      return Sw(kSwWrongLength);
    } else {
      node = Find(static_cast<uint16_t>(a.data[0] << 8 | a.data[1]));
    }
  } else {
    if (a.data.empty() || a.data.size() > 16) return Sw(kSwWrongLength);
    for (size_t i = 0; i < nodes_.size(); ++i) {
      if (!nodes_[i].aid.empty() && nodes_[i].aid == a.data) node = static_cast<int>(i);
    }
  }
  if (node < 0) return Sw(kSwFileNotFound);
  if (nodes_[node].isDf) {
    currentDf_ = node;
    currentEf_ = -1;
  } else {
    currentDf_ = nodes_[node].parent;
    currentEf_ = node;
  }
  ApduResult r;
  if (a.p2 == 0x00 && (a.le || wantData)) {
    r.data = Fcp(node);
    if (a.le && r.data.size() > *a.le) r.data.resize(*a.le);
  }
  return r;
}

ApduResult CardApp::ReadBinary(const Apdu &a) {
  if (currentEf_ < 0) return Sw(kSwNoCurrentEf);
  if (!a.le) return Sw(kSwWrongLength);
  const Bytes &content = nodes_[currentEf_].content;
  const size_t offset = static_cast<size_t>(a.p1) << 8 | a.p2;
  if (offset >= content.size()) return Sw(kSwWrongOffset);
  const size_t n = std::min<size_t>(*a.le, content.size() - offset);
  ApduResult r;
  r.data.assign(content.begin() + offset, content.begin() + offset + n);
  if (n < *a.le) r.sw = kSwEndOfFile;
  return r;
}

ApduResult CardApp::UpdateBinary(const Apdu &a) {
  if (currentEf_ < 0) return Sw(kSwNoCurrentEf);
  if (a.data.empty()) return Sw(kSwWrongLength);
  Node &ef = nodes_[currentEf_];
  if (ef.pinToUpdate && !pinVerified_) return Sw(kSwSecurity);
  const size_t offset = static_cast<size_t>(a.p1) << 8 | a.p2;
  if (offset >= ef.content.size()) return Sw(kSwWrongOffset);
  if (a.data.size() > ef.content.size() - offset) return Sw(kSwNoSpace);
  std::copy(a.data.begin(), a.data.end(), ef.content.begin() + offset);
  return Sw(kSwOk);
}

ApduResult CardApp::GetChallenge(const Apdu &a) {
  if (!a.le || *a.le > 32 || !a.data.empty()) return Sw(kSwWrongLength);
  ApduResult r;
  r.data.reserve(*a.le);
  for (uint32_t i = 0; i < *a.le; ++i) {
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 17;
    rng_ ^= rng_ << 5;
    r.data.push_back(static_cast<uint8_t>(rng_));
  }
  return r;
}

ApduResult CardApp::Verify(const Apdu &a) {
  if (pinTries_ == 0) return Sw(kSwBlocked);
  if (a.data.empty()) return Sw(pinVerified_ ? kSwOk : static_cast<uint16_t>(0x63C0 | pinTries_));
  if (a.data.size() < 4 || a.data.size() > 8) return Sw(kSwWrongLength);
  if (a.data == kPin) {
    pinTries_ = 3;
    pinVerified_ = true;
    return Sw(kSwOk);
  }
  pinVerified_ = false;
  --pinTries_;
  return Sw(pinTries_ == 0 ? kSwBlocked : static_cast<uint16_t>(0x63C0 | pinTries_));
}

ApduResult CardApp::Echo(const Apdu &a, bool wantData) {
  ApduResult r;
  if (!a.data.empty()) {
    if (a.le || wantData) r.data = a.data;
    if (a.le && r.data.size() > *a.le) r.data.resize(*a.le);
  } else if (a.le) {
    r.data = Pattern(*a.le, 0);
  }
  return r;
}

std::optional<Bytes> CardApp::File(uint16_t fid) const {
  const int n = Find(fid);
  if (n < 0 || nodes_[n].isDf) return std::nullopt;
  return nodes_[n].content;
}

}  // namespace sim
