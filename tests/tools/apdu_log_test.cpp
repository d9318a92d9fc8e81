// pcscd's APDU log read into a session: each way pcscd writes its lines, and the lines that find
// no place named.
#include <gtest/gtest.h>

#include <sstream>

#include "apdu_log.h"

namespace toolstest {
namespace {

using sim::Bytes;
using sim::SessionEventKind;

TEST(ApduLog, EachWayPcscdWritesItsLinesGivesTheSameSession) {
  const std::string esc = "\x1b";
  struct Row {
    const char *what;
    std::string text;
    uint64_t us;  // the exchange's time
  };
  const Row rows[] = {
      {"syslog style, no time stamps",
       "pcscd[811]: Card ATR: 3B 8C 80 01 \n"
       "pcscd[811]: APDU: 00 A4 04 00 02 A0 01 \n"
       "pcscd[811]: SW: 6F 10 90 00 \n",
       0},
      {"--foreground, no colours (time since the line before)",
       "00000010 readerfactory.c:1105:RFInitializeReader() Attempting startup of ...\n"
       "00000020 eventhandler.c:300:EHStatusHandlerThread() Card ATR: 3B 8C 80 01 \n"
       "00000100 APDU: 00 A4 04 00 02 A0 01 \n"
       "00000300 ifdhandler.c:10:IFDHTransmitToICC() slotrw: a line between\n"
       "00001200 SW: 6F 10 90 00 \n",
       1500},
      {"--foreground on a terminal: coloured, with the thread",
       esc + "[36m00000020" + esc + "[0m [140245] " + esc + "[34mCard ATR: 3B 8C 80 01 " + esc + "[0m\n" + esc +
           "[36m00000100" + esc + "[0m [140245] " + esc + "[34mAPDU: 00 A4 04 00 02 A0 01 " + esc + "[0m\n" + esc +
           "[36m00000700" + esc + "[0m [140245] " + esc + "[34mSW: 6F 10 90 00 " + esc + "[0m\r\n",
       700},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    const simcli::ApduLog log = simcli::ReadApduLog(row.text, std::nullopt);
    EXPECT_TRUE(log.unplaced.empty()) << log.unplaced.front();
    EXPECT_EQ(log.session.atr, (Bytes{0x3B, 0x8C, 0x80, 0x01}));
    ASSERT_EQ(log.session.events.size(), 2u);
    EXPECT_EQ(log.session.events[0].kind, SessionEventKind::kPowerOn);
    const sim::SessionEvent &e = log.session.events[1];
    EXPECT_EQ(e.kind, SessionEventKind::kApdu);
    EXPECT_EQ(e.command, (Bytes{0x00, 0xA4, 0x04, 0x00, 0x02, 0xA0, 0x01}));
    EXPECT_EQ(e.response, (Bytes{0x6F, 0x10, 0x90, 0x00}));
    EXPECT_EQ(e.us, row.us);
  }
}

TEST(ApduLog, LinesWithoutAPlaceAreNamed) {
  const std::string text =
      "00000001 APDU: 00 A4 04 00 \n"      // 1: its SW never came (the transmit failed)
      "00000001 APDU: 00 B0 00 00 02 \n"   // 2
      "00000001 SW: 01 02 90 00 \n"        // 3
      "00000001 SW: 90 00 \n"              // 4: no command before it
      "00000001 APDU: 00 B0 \n"            // 5: too short to be a command
      "00000001 APDU: 00 B0 00 00 0 \n"    // 6: odd hex
      "00000001 APDU: 00 B0 00 00 01 \n"   // 7
      "00000001 SW: 90 \n"                 // 8: one status byte
      "00000001 APDU: 00 C0 00 00 02 \n";  // 9: the log ends before its SW
  const simcli::ApduLog log = simcli::ReadApduLog(text, Bytes{0x3B, 0x00});
  const std::vector<std::string> want = {
      "line 1: a command without its SW line",
      "line 4: an SW line with no command before it",
      "line 5: a command shorter than 4 bytes",
      "line 6: an APDU, SW or ATR line whose bytes are not hex pairs",
      "line 8: a response shorter than its two status bytes (command on line 7)",
      "line 9: a command without its SW line",
  };
  EXPECT_EQ(log.unplaced, want);
  // The ATR given stands in for the log's; the one good exchange is kept.
  EXPECT_EQ(log.session.atr, (Bytes{0x3B, 0x00}));
  ASSERT_EQ(log.session.events.size(), 2u);
  EXPECT_EQ(log.session.events[1].command, (Bytes{0x00, 0xB0, 0x00, 0x00, 0x02}));
}

}  // namespace
}  // namespace toolstest
