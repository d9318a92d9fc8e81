// The ready-made cards.
#include "sim.h"

namespace sim {
namespace {

// Appends TCK (XOR of T0 to the last byte) as an ATR announcing T=1 must carry it.
Bytes WithTck(Bytes atr) {
  // The loop starts at index 1 so that TS is left out of the XOR. For 3B 12 34 the TCK is 12 ^ 34
  // = 26.
  uint8_t tck = 0;
  for (size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
  atr.push_back(tck);
  return atr;
}

struct KindName {
  CardKind kind;
  const char *name;
};

// Both name lookups walk this one table, so each kind and each name must appear only once; a kind
// missing from it is named "?".
constexpr KindName kNames[] = {
    {CardKind::kT0, "t0"},           {CardKind::kT1, "t1"},     {CardKind::kDual, "dual"},
    {CardKind::kInverse, "inverse"}, {CardKind::kMute, "mute"}, {CardKind::kUpsideDown, "upside-down"},
};

}  // namespace

const char *CardKindName(CardKind kind) {
  for (const KindName &k : kNames) {
    if (k.kind == kind) return k.name;
  }
  return "?";
}

std::optional<CardKind> ParseCardKind(std::string_view name) {
  for (const KindName &k : kNames) {
    // The match is exact and case-sensitive.
    if (name == k.name) return k.kind;
  }
  return std::nullopt;
}

// A mute card keeps an empty ATR, and an upside-down card only loses its reachable contacts. T=0
// and inverse cards keep the profile's default protocol flags, while T=1 refuses T=0.
CardProfile MakeCard(CardKind kind) {
  CardProfile p;
  p.name = CardKindName(kind);
  switch (kind) {
    case CardKind::kT0: p.atr = {0x3B, 0x14, 0x11, 0x53, 0x4C, 0x54, 0x30}; break;
    case CardKind::kT1:
      p.atr = WithTck({0x3B, 0x84, 0x81, 0x31, 0xFE, 0x45, 0x53, 0x4C, 0x54, 0x31});
      p.acceptsT0 = false;
      p.acceptsT1 = true;
      break;
    case CardKind::kDual:
      p.atr = WithTck({0x3B, 0x84, 0x80, 0x31, 0xFE, 0x45, 0x53, 0x4C, 0x54, 0x44});
      p.acceptsT1 = true;
      break;
    case CardKind::kInverse: p.atr = {0x3F, 0x14, 0x11, 0x53, 0x4C, 0x54, 0x49}; break;
    case CardKind::kMute: break;
    case CardKind::kUpsideDown: p.contactsReachable = false; break;
  }
  return p;
}

}  // namespace sim
