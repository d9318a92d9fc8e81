/*
 * Gives the IFD fuzz program the host's channels: a fault-free card put into a channel's virtual
 * reader, and the verifier finding count.
 */
#include "ifd_channel.h"

#include "host_internal.h"

namespace ifdfuzz {

bool InsertCard(uint32_t lun, int kind) {
  const std::shared_ptr<ifd::Channel> channel = ifd::FindChannel(lun);
  if (!channel) return false;
  static const sim::CardKind kinds[] = {sim::CardKind::kT0, sim::CardKind::kT1, sim::CardKind::kDual};
  channel->device->ClearFaults();
  channel->device->SetTraceLimit(64);
  // The modulo keeps any non-negative kind inside the table; kind 4 selects kinds[1], a T=1 card.
  channel->device->InsertCard(kinds[kind % 3]);
  return true;
}

size_t Findings() { return ifd::VerifierFindings(); }

}  // namespace ifdfuzz
