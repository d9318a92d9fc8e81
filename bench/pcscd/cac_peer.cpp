// cac_peer: the emulated CAC card behind the vsmartcard virtual reader, for the bench's
// comparison only: libcacard over an NSS database, reached through vpcd's socket the way the
// bench's peer card is (two length bytes, then the message; one byte 0 off, 1 on, 2 reset,
// 4 ATR; anything longer an APDU). Runs until vpcd closes the connection.
//
//   cac_peer PORT NSS_DB_DIR
#include <arpa/inet.h>
#include <libcacard.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

bool ReadAll(int fd, uint8_t *p, size_t n) {
  while (n > 0) {
    const ssize_t got = read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const uint8_t *p, size_t n) {
  while (n > 0) {
    const ssize_t put = write(fd, p, n);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

int Connect(int port) {
  for (int i = 0; i < 200; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: cac_peer PORT NSS_DB_DIR\n");
    return 2;
  }
  const std::string options =
      std::string("db=\"sql:") + argv[2] + "\" use_hw=no soft=(,bench-cac,CAC,,cert1,cert2,cert3)";
  if (vcard_emul_init(vcard_emul_options(options.c_str())) != VCARD_EMUL_OK) {
    std::fprintf(stderr, "cac_peer: libcacard could not start on %s\n", argv[2]);
    return 1;
  }
  VReader *reader = vreader_get_reader_by_name("bench-cac");
  const int fd = reader ? Connect(std::stoi(argv[1])) : -1;
  if (fd < 0) {
    std::fprintf(stderr, "cac_peer: no emulated card or no vpcd to serve\n");
    return 1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<uint8_t> message(0x10000), answer(0x10002);
  unsigned char atr[64];
  int atrLength = sizeof atr;
  vreader_power_on(reader, atr, &atrLength);
  for (;;) {
    // As for the bench's own peer card: an acknowledgement held back stalls every APDU.
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    uint8_t prefix[2];
    if (!ReadAll(fd, prefix, 2)) break;
    const size_t length = size_t{prefix[0]} << 8 | prefix[1];
    if (!ReadAll(fd, message.data(), length)) break;
    const uint8_t *reply = answer.data();
    int replyLength = 0;
    if (length == 1) {
      if (message[0] == 1 || message[0] == 2) {
        atrLength = sizeof atr;
        vreader_power_on(reader, atr, &atrLength);
      }
      if (message[0] == 0) vreader_power_off(reader);
      if (message[0] != 4) continue;
      reply = atr;
      replyLength = atrLength;
    } else {
      replyLength = static_cast<int>(answer.size());
      if (vreader_xfr_bytes(reader, message.data(), static_cast<int>(length), answer.data(), &replyLength) !=
          VREADER_OK) {
        answer[0] = 0x6F;
        answer[1] = 0x00;
        replyLength = 2;
      }
    }
    const uint8_t out[2] = {static_cast<uint8_t>(replyLength >> 8), static_cast<uint8_t>(replyLength)};
    if (!WriteAll(fd, out, 2) || !WriteAll(fd, reply, static_cast<size_t>(replyLength))) break;
  }
  close(fd);
  vreader_free(reader);
  return 0;
}
