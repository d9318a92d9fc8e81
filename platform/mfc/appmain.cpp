// The process entry of a program built on the class library: it hands control to the one
// global application object. Kept out of the library proper so that tests can link the
// library with a main of their own.
#include "winapp.h"

int main(int argc, char **argv) { return AfxWinMain(argc, argv); }
