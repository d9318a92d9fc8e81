/* A stand-in for the PC/SC library behind "winscard.dll": the library's own (unsuffixed) names
 * with its integer types (long results, unsigned long lengths). SCardDisconnect is left out on
 * purpose, so that a missing entry point can be tested. */
#include <string.h>

long SCardEstablishContext(unsigned long scope, const void *r1, const void *r2, long *context) {
  (void)r1;
  (void)r2;
  *context = (long)(0x1000 + scope);
  return 0;
}

long SCardListReaders(long context, const char *groups, char *readers, unsigned long *length) {
  static const char names[] = "Reader A\0Reader B\0";
  (void)context;
  (void)groups;
  if (*length < sizeof names) return (long)0x80100008; /* SCARD_E_INSUFFICIENT_BUFFER */
  memcpy(readers, names, sizeof names);
  *length = sizeof names;
  return 0;
}

long SCardConnectA(long context, const char *reader, unsigned long share, unsigned long protocols, long *card,
                   unsigned long *active) {
  /* Exported under the suffixed name only: the loader must not find it through the alias. */
  (void)context;
  (void)reader;
  (void)share;
  (void)protocols;
  (void)card;
  (void)active;
  return 1;
}
