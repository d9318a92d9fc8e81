// The emulated CAC card behind both transports, its insertion errors, and the one emulator of
// the process shared by two readers through many swaps. Needs the NSS database the build makes
// with scripts/make-cac-db (SLOTRW_CAC_DB).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstdlib>
#include <functional>

#include "probe_database.h"
#include "sim_fixture.h"

namespace simtest {
namespace {

using sim::Bytes;

// libcacard's CAC applet (its card manager's AID) and the FCI its SELECT answers.
const Bytes kCacAid = {0xA0, 0x00, 0x00, 0x00, 0x79, 0x01, 0x00};

sim::CacOptions Options(bool t1 = false) {
  sim::CacOptions o;
  o.nssDb = SLOTRW_CAC_DB;
  o.t1 = t1;
  return o;
}

Bytes Cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Sw(const Bytes &response) { return Bytes(response.end() - 2, response.end()); }

// The historical bytes of an ATR (TCK, if any, is left on).
Bytes AfterInterfaceBytes(const Bytes &atr) {
  size_t at = 1;
  uint8_t y = atr[1];
  for (;;) {
    at += 1 + std::popcount(static_cast<unsigned>(y & 0xF0)) - ((y & 0x80) ? 1 : 0);
    if (!(y & 0x80)) break;
    y = atr[at];
  }
  return Bytes(atr.begin() + static_cast<long>(at), atr.end());
}

class CacTest : public SimTest {
 protected:
  Bytes Insert(bool t1) {
    std::string error;
    EXPECT_TRUE(reader.InsertCacCard(Options(t1), &error)) << error;
    EXPECT_TRUE(link.Resync());
    return AnswerData(ColdReset(link).value_or(Bytes{0, 0, 0, 0xFF}));
  }
};

// NSS loads every library a database's module list names: a folder another user could have
// filled is never opened, so that library does not run, and the slot keeps its card. The same
// database in root's own tree is opened, module and all, so the probe shows what it should.
// First in the file: the emulator of the process must not have started on the good database.
TEST_F(CacTest, AFolderAnotherUserCouldFillIsNeverOpened) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give folders to another user";
  reader.InsertCard(sim::CardKind::kDual);
  struct Case {
    const char *what;
    std::function<int(const ProbeDatabase &)> spoil;
    const char *refusal;
  };
  const Case cases[] = {
      {"the folder is another user's", [](auto &p) { return chown(p.db.c_str(), 65534, 65534); },
       "belongs to user 65534"},
      {"the folder above is writable by all", [](auto &p) { return chmod(p.top.c_str(), 0777); },
       "can be written by others"},
      {"the module list is another user's", [](auto &p) { return chown((p.db + "/pkcs11.txt").c_str(), 65534, 65534); },
       "pkcs11.txt belongs to user 65534"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ProbeDatabase probe;
    ASSERT_TRUE(probe.made);
    ASSERT_EQ(c.spoil(probe), 0);
    sim::CacOptions o = Options();
    o.nssDb = probe.db;
    std::string error;
    EXPECT_FALSE(reader.InsertCacCard(o, &error));
    EXPECT_NE(error.find("the NSS database folder " + probe.db + " is not used: "), std::string::npos) << error;
    EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
    const std::string reply = sim::HandleControlLine(reader, "insert cac " + probe.db);
    EXPECT_EQ(reply, "error " + error);
    EXPECT_FALSE(probe.Loaded()) << "the folder's module ran in this process";
    EXPECT_EQ(reader.Slot().cardName, "dual");
  }
  ProbeDatabase sound;
  ASSERT_TRUE(sound.made);
  sim::CacOptions o = Options();
  o.nssDb = sound.db;
  o.certs = {"nosuch"};
  std::string error;
  EXPECT_FALSE(reader.InsertCacCard(o, &error));
  EXPECT_NE(error.find("no certificate nosuch"), std::string::npos) << error;
  EXPECT_TRUE(sound.Loaded()) << "NSS did not load the probe: the cases above show nothing";
}

// A database that cannot serve is one line of error, and the slot keeps what it had. Before
// the emulator of the process has started on the good database (the test above does not start it).
TEST_F(CacTest, UnusableDatabaseLeavesTheSlot) {
  reader.InsertCard(sim::CardKind::kDual);
  const char *tmp = std::getenv("TMPDIR");
  struct Case {
    const char *what;
    sim::CacOptions options;
    const char *error;
  };
  sim::CacOptions missingDir = Options();
  missingDir.nssDb = std::string(tmp ? tmp : "/tmp") + "/slotrw-no-such-db";
  sim::CacOptions notADb = Options();
  notADb.nssDb = "/";
  sim::CacOptions missingCert = Options();
  missingCert.certs = {"cert1", "cert9"};
  sim::CacOptions tooMany = Options();
  tooMany.certs = {"cert1", "cert2", "cert3", "cert1"};
  sim::CacOptions badName = Options();
  badName.certs = {"cert1)"};
  const Case cases[] = {
      {"missing folder", missingDir, "there is no folder"},
      {"folder without a database", notADb, "no readable NSS database in /"},
      {"certificate not there", missingCert, "no certificate cert9 in the NSS database"},
      {"too many certificates", tooMany, "1 to 3 certificates"},
      {"a name libcacard cannot take", badName, "nicknames without"},
  };
  for (const Case &c : cases) {
    std::string error;
    EXPECT_FALSE(reader.InsertCacCard(c.options, &error)) << c.what;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << c.what;
    EXPECT_EQ(reader.Slot().cardName, "dual") << c.what;
  }
  // Through the control line the same, and a good one still goes in afterwards.
  EXPECT_EQ(sim::HandleControlLine(reader, "insert cac " + missingDir.nssDb).rfind("error the NSS database folder", 0),
            0u);
  const std::string db = Options().nssDb;
  // Plain words and NAME=VALUE options, not mixed, each at most once.
  const std::pair<std::string, std::string> refused[] = {
      {"insert cac", "error usage: insert cac DIR"},
      {"insert cac " + db + " t0 t1", "error usage: insert cac DIR"},
      {"insert cac protocol=t1", "error insert cac needs nss-db=DIR"},
      {"insert cac nss-db=" + db + " protocol=t2", "error protocol must be t0 or t1"},
      {"insert cac nss-db=" + db + " pin=1234", "error unknown option 'pin' for card 'cac'"},
      {"insert cac nss-db=" + db + " nss-db=" + db, "error usage: insert cac DIR"},
      {"insert cac nss-db=" + db + " t1", "error usage: insert cac DIR"},
      {"insert cac nss-db= protocol=t1", "error usage: insert cac DIR"},
  };
  for (const auto &[line, error] : refused) {
    EXPECT_EQ(sim::HandleControlLine(reader, line).rfind(error, 0), 0u) << line;
  }
  EXPECT_EQ(reader.Slot().cardName, "dual");
  // The options mean what the plain words do: protocol=t1 gives the T=1 card's ATR.
  EXPECT_EQ(sim::HandleControlLine(reader, "insert cac certs=cert1,cert2,cert3 protocol=t1 nss-db=" + db), "ok");
  const Bytes namedT1 = reader.Slot().atr;
  EXPECT_EQ(sim::HandleControlLine(reader, "insert cac " + db + " cert1,cert2,cert3"), "ok");
  EXPECT_NE(reader.Slot().atr, namedT1);
  reader.InsertCard(sim::CardKind::kDual);
  EXPECT_EQ(sim::HandleControlLine(reader, "insert cac " + Options().nssDb + " t1 cert1,cert2,cert3"), "ok");
  EXPECT_NE(sim::HandleControlLine(reader, "status").find("card=cac atr=3BFA"), std::string::npos);
  EXPECT_EQ(reader.Slot().atr, namedT1);
}

// Over T=0 the application's own 61xx and GET RESPONSE pass through; the transport's 6Cxx is
// answered from what the application gave, so it never runs a command twice.
TEST_F(CacTest, T0PassesTheApplicationsOwnGetResponse) {
  const Bytes atr = Insert(false);
  ASSERT_GE(atr.size(), 2u);
  EXPECT_EQ(atr[0], 0x3B);
  EXPECT_EQ(reader.Slot().cardName, "cac");
  EXPECT_EQ(reader.Slot().protocol, 1);

  auto select = T0(link, Cat({0x00, 0xA4, 0x04, 0x00, static_cast<uint8_t>(kCacAid.size())}, kCacAid));
  ASSERT_TRUE(select);
  EXPECT_EQ(AnswerStatus(*select), sim::kRsOk);
  const Bytes sw = AnswerData(*select);
  ASSERT_EQ(sw.size(), 2u);
  ASSERT_EQ(sw[0], 0x61);
  const uint8_t n = sw[1];

  // Asking for more than there is: the transport names the length (6Cxx) ...
  auto tooMuch = T0(link, {0x00, 0xC0, 0x00, 0x00, static_cast<uint8_t>(n + 5)});
  ASSERT_TRUE(tooMuch);
  EXPECT_EQ(AnswerStatus(*tooMuch), sim::kRsCardEndedEarly);
  EXPECT_EQ(AnswerData(*tooMuch), (Bytes{0x6C, n}));
  // ... and the repeated command gets the data the application gave the first time (asked
  // again, it would have nothing left: 6A88 or the like).
  auto fci = T0(link, {0x00, 0xC0, 0x00, 0x00, n});
  ASSERT_TRUE(fci);
  EXPECT_EQ(AnswerStatus(*fci), sim::kRsOk);
  const Bytes data = AnswerData(*fci);
  ASSERT_EQ(data.size(), n + 2u);
  EXPECT_EQ(Sw(data), (Bytes{0x90, 0x00}));
  EXPECT_EQ(data[0], 0x6F);  // an FCI template

  auto nothingLeft = T0(link, {0x00, 0xC0, 0x00, 0x00, n});
  ASSERT_TRUE(nothingLeft);
  EXPECT_NE(Sw(AnswerData(*nothingLeft)), (Bytes{0x90, 0x00}));
}

// Over T=1 the derived ATR keeps the historical bytes and the APDU goes through unchanged:
// case 4 with Le gets its data in one response.
TEST_F(CacTest, T1CarriesWholeApdus) {
  const Bytes t0Atr = Insert(false);
  const Bytes atr = Insert(true);
  ASSERT_GE(atr.size(), 8u);
  EXPECT_EQ(reader.Slot().atr, atr);
  EXPECT_EQ(atr[1] & 0x80, 0x80);  // TD1 present
  const Bytes hist = AfterInterfaceBytes(atr);
  EXPECT_EQ(Bytes(hist.begin(), hist.end() - 1), AfterInterfaceBytes(t0Atr));  // TCK aside
  uint8_t check = 0;
  for (size_t i = 1; i < atr.size(); ++i) check ^= atr[i];
  EXPECT_EQ(check, 0);
  EXPECT_EQ(reader.Slot().protocol, 2);

  const Bytes apdu = Cat(Cat({0x00, 0xA4, 0x04, 0x00, static_cast<uint8_t>(kCacAid.size())}, kCacAid), {0x00});
  Reply r = port.Exchange(Block(sim::kNadCard, 0x00, apdu));
  ASSERT_TRUE(r.Sound());
  const Bytes inf = r.Inf();
  ASSERT_GT(inf.size(), 2u);
  EXPECT_EQ(inf[0], 0x6F);
  EXPECT_EQ(Sw(inf), (Bytes{0x90, 0x00}));
}

// One emulator for the process: two readers hold a card each through many swaps; a second
// database is refused while the first serves.
TEST_F(CacTest, TwoReadersShareTheEmulator) {
  sim::Reader second(sim::kDefaultPortBase + 0x10);
  WirePort port2(sim::kDefaultPortBase + 0x10);
  TestLink link2{port2};
  for (int i = 0; i < 20; ++i) {
    std::string error;
    ASSERT_TRUE(reader.InsertCacCard(Options(i % 2 == 1), &error)) << error;
    ASSERT_TRUE(second.InsertCacCard(Options(), &error)) << error;
    ASSERT_TRUE(link.Resync());
    ASSERT_TRUE(link2.Resync());
    ASSERT_TRUE(ColdReset(link));
    ASSERT_TRUE(ColdReset(link2));
    auto select = T0(link2, Cat({0x00, 0xA4, 0x04, 0x00, static_cast<uint8_t>(kCacAid.size())}, kCacAid));
    ASSERT_TRUE(select);
    EXPECT_EQ(AnswerData(*select)[0], 0x61);
    if (i % 3 == 0) reader.RemoveCard();
    if (i % 4 == 0) second.InsertCard(sim::CardKind::kT0);
  }
  sim::CacOptions other = Options();
  other.certs = {"cert1"};
  std::string error;
  EXPECT_FALSE(second.InsertCacCard(other, &error));
  EXPECT_NE(error.find("already serves"), std::string::npos) << error;
}

}  // namespace
}  // namespace simtest
