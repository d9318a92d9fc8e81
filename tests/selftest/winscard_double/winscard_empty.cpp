// A stand-in winscard that loads but exports none of the PC/SC entry points,
// so every lookup by name fails.
extern "C" int winscard_empty_marker() { return 0; }
