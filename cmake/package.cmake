# The Debian packages: `cpack -G DEB` in a configured and built tree makes, as Debian ships a
# reader driver apart from the tools that use readers,
#   slotrw_<version>_<architecture>.deb   the driver: IFD handler, reader entry, slotrw-sim,
#                                         slotrw-demo and their manual pages (no GTK)
#   rwcheck_<version>_<architecture>.deb  the self-test program with its desktop and terminal
#                                         fronts, its desktop entry and icons
#   python3-slotrw_<version>_all.deb      the Python client package and its pytest plugin
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME slotrw)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "slotrw maintainers <slotrw@example.org>")
set(CPACK_PACKAGE_VENDOR "slotrw developers")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL driver rwcheck python)

# Depends: dpkg-shlibdeps over the linked libraries, plus what no link shows.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The driver. pcscd hosts the handler; Provides: pcsc-ifd-handler, as every reader driver does.
set(CPACK_DEBIAN_DRIVER_PACKAGE_NAME slotrw)
set(CPACK_DEBIAN_DRIVER_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DRIVER_PACKAGE_PROVIDES pcsc-ifd-handler)
set(CPACK_DEBIAN_DRIVER_PACKAGE_DEPENDS "pcscd")
set(CPACK_DEBIAN_DRIVER_DESCRIPTION "virtual PC Card smart card reader driver for pcscd
slotrw is the driver of a PC Card smart card reader family, run on Linux over
its own stand-ins for the kernel platform and the smart card driver library.
It installs as a serial reader driver of pcscd, in front of a virtual reader
whose card slot the slotrw-sim command drives: cards go in and out, faults
and timings are scripted, and the card stays in the slot while pcscd stops
and starts again. slotrw-demo shows the driver's reader link byte by byte.")
# The reader.conf.d entry is a conffile; the maintainer scripts restart a running pcscd.
set(CPACK_DEBIAN_DRIVER_PACKAGE_CONTROL_EXTRA ${SLOTRW_DEBIAN_CONTROL_EXTRA})

# rwcheck loads libpcsclite at run time and checks any PC/SC reader, this one or another.
set(CPACK_DEBIAN_RWCHECK_PACKAGE_NAME rwcheck)
set(CPACK_DEBIAN_RWCHECK_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_RWCHECK_PACKAGE_DEPENDS "libpcsclite1")
set(CPACK_DEBIAN_RWCHECK_PACKAGE_RECOMMENDS "pcscd")
set(CPACK_DEBIAN_RWCHECK_PACKAGE_SUGGESTS "slotrw")
set(CPACK_DEBIAN_RWCHECK_DESCRIPTION "smart card reader self-test in Japanese, for PC/SC
rwcheck is a small Japanese dialog program that self-tests a smart card
reader through PC/SC: it waits for a card, powers it on for five seconds
and logs each step. It shows its dialogs on the desktop (GTK) or, without
a display, on the terminal.")

# The Python package: the client of the readers' control sockets and the pytest plugin, for
# other projects' test suites; it runs slotrw-run of the driver's package.
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-slotrw)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any, slotrw (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-pytest, python3-pytest-xdist, python3-pyscard, python3-pykcs11")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python client and pytest fixtures for virtual slotrw readers
The slotrw module starts a private pcscd with virtual slotrw readers
(slotrw-run) and makes the running process its PC/SC client, so that
pyscard, PyKCS11 over OpenSC or any library over libpcsclite reach it.
Each reader is driven from Python: cards in and out, the reader unplugged,
the system put to sleep, faults scripted on the reader's link.
.
The pytest plugin gives the fixtures slotrw_pcscd and slotrw_reader, with a
private pcscd for each pytest-xdist worker.")

# Files go to their final paths under DESTDIR, so the handler and its entry keep the absolute
# places pcscd looks in; everything else goes under /usr whatever prefix the tree was built for.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

include(CPack)
