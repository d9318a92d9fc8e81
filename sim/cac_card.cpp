// The libcacard glue: one emulator per process, its cards lent to readers one insertion at a time.
#include "cac_card.h"

#include <libcacard.h>
#include <cert.h>
#include <nss.h>
#include <pk11pub.h>
#include <prerror.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <mutex>

#include "trusted_folder.h"

namespace sim {
namespace {

// Response buffer for one APDU: a short response is at most 256 data bytes and SW1 SW2; room
// for an extended one costs nothing here.
constexpr int kMaxResponse = 65538;

std::string NssError() {
  const char *name = PR_ErrorToName(PR_GetError());
  return name ? name : "error " + std::to_string(PR_GetError());
}

std::string CardName(size_t i) { return "slotrw-cac-" + std::to_string(i); }

// What NSS reads in an sql: database folder: the certificates, the keys, and the list of
// modules whose libraries it loads into the process.
constexpr const char *kNssFiles[] = {"cert9.db", "key4.db", "pkcs11.txt"};

// The checked folder by a name that always leads to that very folder, whatever is renamed on
// the way from / meanwhile: NSS opens its files (and sqlite its journals) by name, some of
// them again later, so the name must stay good while the descriptor is open. "" when the
// process has no /proc to give such a name.
std::string PinnedName(int folder) {
  const std::string pinned = "/proc/self/fd/" + std::to_string(folder);
  struct stat held;
  struct stat named;
  if (fstat(folder, &held) != 0 || stat(pinned.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
      held.st_ino != named.st_ino) {
    return "";
  }
  return pinned;
}

// Everything libcacard keeps for the process: started once, under a lock of its own, so that
// the card table's lock is never held while a database opens.
class Emulator {
 public:
  static Emulator &Get() {
    static Emulator emulator;
    return emulator;
  }

  // Index of a free card, starting the emulator first if needed on `folder` (a descriptor of
  // o.nssDb from OpenTrustedFolder, taken over: kept while the emulator serves from it).
  std::optional<size_t> Take(const CacOptions &o, int folder, std::string *error) {
    {
      // Starting opens the database and runs its modules, which may take long: the card
      // table's lock stays free meanwhile, so a card given back elsewhere does not wait.
      std::lock_guard<std::mutex> starting(startMutex_);
      if (!started_) {
        if (!Start(o, folder, error)) return std::nullopt;
      } else {
        close(folder);
        if (o.nssDb != db_ || o.certs != certs_) {
          *error = "the CAC emulator of this process already serves " + db_ + " (" + Joined(certs_) +
                   "); one database and one set of certificates per process";
          return std::nullopt;
        }
      }
    }
    std::lock_guard<std::mutex> guard(mutex_);
    for (size_t i = 0; i < kCacCards; ++i) {
      if (readers_[i] && !taken_[i]) {
        taken_[i] = true;
        vcard_emul_force_card_insert(readers_[i]);
        DrainEvents();
        return i;
      }
    }
    *error = "all " + std::to_string(kCacCards) + " emulated CAC cards of this process are in use";
    return std::nullopt;
  }

  void Give(size_t i) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!started_ || !readers_[i]) return;
    vreader_power_off(readers_[i]);
    vcard_emul_force_card_remove(readers_[i]);
    DrainEvents();
    taken_[i] = false;
  }

  VReader *Reader(size_t i) { return readers_[i]; }

  ~Emulator() {
    // The module holding us is being unloaded (or the process ends): libcacard's readers hold
    // the certificates and keys, and NSS shuts down only once they are all gone.
    std::lock_guard<std::mutex> guard(mutex_);
    if (!started_) return;
    // libcacard 2.8 unlinks a reader from its list soundly only from the middle: taking the
    // head or the tail leaves the neighbour pointing at the freed entry, and a later walk of
    // the list reads freed memory. So the middle ones go first, then the tail, then the head
    // (found first, before any walk reaches the stale link). Our readers are the whole list,
    // in the order the options named them.
    std::vector<size_t> order;
    for (size_t i = 1; i + 1 < kCacCards; ++i) order.push_back(i);
    order.push_back(kCacCards - 1);
    order.push_back(0);
    for (size_t i : order) {
      VReader *&r = readers_[i];
      if (!r) continue;
      vcard_emul_force_card_remove(r);
      vreader_remove_reader(r);
      vreader_free(r);  // the reference vreader_get_reader_by_name gave us
      r = nullptr;
    }
    DrainEvents();
    // A failed shutdown (something of NSS still referenced) leaves NSS as it is: nothing more
    // to do at this point.
    vcard_emul_finalize();
    close(folder_);
  }

 private:
  Emulator() = default;

  static std::string Joined(const std::vector<std::string> &names) {
    std::string s;
    for (const std::string &n : names) s += (s.empty() ? "" : ",") + n;
    return s;
  }

  // Nobody waits for libcacard's card events; they would pile up.
  static void DrainEvents() {
    while (VEvent *e = vevent_get_next_vevent()) vevent_delete(e);
  }

  // Checks the database with NSS alone first, so that a bad one leaves no emulator half made.
  static bool CheckDatabase(const CacOptions &o, const std::string &db, std::string *error) {
    if (access((db + "/cert9.db").c_str(), R_OK) != 0) {
      *error = "no readable NSS database in " + o.nssDb + " (cert9.db; make one with make-cac-db)";
      return false;
    }
    if (NSS_Init(("sql:" + db).c_str()) != SECSuccess) {
      *error = "NSS cannot open the database in " + o.nssDb + ": " + NssError();
      return false;
    }
    std::string missing;
    for (const std::string &name : o.certs) {
      if (CERTCertificate *cert = PK11_FindCertFromNickname(name.c_str(), nullptr)) {
        CERT_DestroyCertificate(cert);
      } else {
        missing += (missing.empty() ? "" : ",") + name;
      }
    }
    NSS_Shutdown();
    if (!missing.empty()) {
      *error = "no certificate " + missing + " in the NSS database " + o.nssDb;
      return false;
    }
    return true;
  }

  // Under startMutex_; takes `folder` over. What Take and Give share is published under mutex_
  // once libcacard has its cards.
  bool Start(const CacOptions &o, int folder, std::string *error) {
    const std::string db = PinnedName(folder);
    if (db.empty()) {
      close(folder);
      *error = "the NSS database folder " + o.nssDb + " cannot be held open by a name of its own (is /proc mounted?)";
      return false;
    }
    if (!CheckDatabase(o, db, error)) {
      close(folder);
      return false;
    }
    std::string args = "db=\"sql:" + db + "\" use_hw=no";
    for (size_t i = 0; i < kCacCards; ++i) args += " soft=(," + CardName(i) + ",CAC,," + Joined(o.certs) + ")";
    // libcacard keeps the parsed options in a buffer of its own.
    VCardEmulOptions *options = vcard_emul_options(args.c_str());
    if (!options || vcard_emul_init(options) != VCARD_EMUL_OK) {
      close(folder);
      *error = "libcacard could not start on " + o.nssDb;
      return false;
    }
    std::array<VReader *, kCacCards> readers{};
    for (size_t i = 0; i < kCacCards; ++i) {
      readers[i] = vreader_get_reader_by_name(CardName(i).c_str());
      // Cards are in while no reader holds them; the one a reader takes is inserted anew.
      if (readers[i]) vcard_emul_force_card_remove(readers[i]);
    }
    DrainEvents();
    std::lock_guard<std::mutex> guard(mutex_);
    // NSS reads the folder through its descriptor from now on, as long as the process lives.
    started_ = true;
    folder_ = folder;
    db_ = o.nssDb;
    certs_ = o.certs;
    readers_ = readers;
    if (!readers_[0]) {
      *error = "libcacard made no emulated card from " + o.nssDb;
      return false;
    }
    return true;
  }

  std::mutex startMutex_;  // held while the emulator starts
  std::mutex mutex_;       // the card table; held only briefly
  // Written under both locks, so read under either.
  bool started_ = false;
  int folder_ = -1;
  std::string db_;
  std::vector<std::string> certs_;
  std::array<VReader *, kCacCards> readers_{};
  std::array<bool, kCacCards> taken_{};
};

}  // namespace

std::unique_ptr<CacCard> CacCard::Open(const CacOptions &options, std::string *error) {
  if (options.certs.empty() || options.certs.size() > kMaxCacCerts) {
    *error = "a CAC card carries 1 to " + std::to_string(kMaxCacCerts) + " certificates";
    return nullptr;
  }
  for (const std::string &name : options.certs) {
    // libcacard's option syntax has no quoting: these characters would end the name.
    if (name.empty() || name.find_first_of(",()\" \t") != std::string::npos) {
      *error = "certificate names are nicknames without spaces, commas, quotes or brackets";
      return nullptr;
    }
  }
  if (options.nssDb.empty() || options.nssDb.find('"') != std::string::npos) {
    *error = "the NSS database folder name must be given and carry no quotes";
    return nullptr;
  }
  // Root may serve a user's request here: NSS runs the libraries the folder's module list names,
  // so the folder must be one that only root or this process's user could have filled.
  std::string why;
  const int folder = OpenTrustedFolder(options.nssDb, kNssFiles, &why);
  if (folder < 0) {
    *error = "the NSS database folder " + options.nssDb + " is not used: " + why;
    return nullptr;
  }
  Emulator &emulator = Emulator::Get();
  std::optional<size_t> index = emulator.Take(options, folder, error);
  if (!index) return nullptr;
  unsigned char atr[64];
  int len = sizeof atr;
  if (vreader_power_on(emulator.Reader(*index), atr, &len) != VREADER_OK || len < 2) {
    emulator.Give(*index);
    *error = "the emulated CAC card gave no ATR";
    return nullptr;
  }
  vreader_power_off(emulator.Reader(*index));
  return std::unique_ptr<CacCard>(new CacCard(*index, Bytes(atr, atr + len)));
}

CacCard::~CacCard() { Emulator::Get().Give(index_); }

void CacCard::PowerOn() {
  unsigned char atr[64];
  int len = sizeof atr;
  vreader_power_on(Emulator::Get().Reader(index_), atr, &len);
}

void CacCard::PowerOff() { vreader_power_off(Emulator::Get().Reader(index_)); }

Bytes CacCard::Transmit(const Bytes &apdu) {
  Bytes command = apdu;  // libcacard takes a non-const buffer
  Bytes response(kMaxResponse);
  int len = kMaxResponse;
  if (vreader_xfr_bytes(Emulator::Get().Reader(index_), command.data(), static_cast<int>(command.size()),
                        response.data(), &len) != VREADER_OK ||
      len < 2 || len > kMaxResponse) {
    return Bytes(kFailedExchangeSw, kFailedExchangeSw + 2);
  }
  response.resize(static_cast<size_t>(len));
  return response;
}

Bytes CacT1Atr(const Bytes &t0Atr) {
  // Keeps TS, the TA1/TB1/TC1 that T0 announces and the historical bytes; a T=0 ATR has no
  // TD1, so what follows the announced interface bytes is historical (an odd one: kept as is).
  if (t0Atr.size() < 2) return t0Atr;
  const uint8_t t0 = t0Atr[1];
  const size_t k = t0 & 0x0F;
  if (t0 & 0x80) return t0Atr;  // already has TD1: not the form libcacard gives
  Bytes iface;
  size_t at = 2;
  for (uint8_t bit : {0x10, 0x20, 0x40}) {
    if ((t0 & bit) && at < t0Atr.size()) iface.push_back(t0Atr[at++]);
  }
  if (at + k > t0Atr.size()) return t0Atr;
  Bytes atr = {t0Atr[0], static_cast<uint8_t>((t0 & 0x70) | 0x80 | k)};
  atr.insert(atr.end(), iface.begin(), iface.end());
  atr.insert(atr.end(), {0x81, 0x31, 0xFE, 0x25});
  atr.insert(atr.end(), t0Atr.begin() + static_cast<long>(at), t0Atr.begin() + static_cast<long>(at + k));
  uint8_t tck = 0;
  for (size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
  atr.push_back(tck);
  return atr;
}

}  // namespace sim
