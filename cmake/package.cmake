# The Debian package: `cpack -G DEB` in a configured and built tree makes
# slotrw_<version>_<architecture>.deb from the install rules.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME slotrw)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "slotrw maintainers <slotrw@example.org>")
set(CPACK_PACKAGE_VENDOR "slotrw developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "virtual PC Card smart card reader driver for pcscd, with a self-test")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "slotrw is the driver of a PC Card smart card reader family, run on Linux over
its own stand-ins for the kernel platform and the smart card driver library.
It installs as a serial reader driver of pcscd, in front of a virtual reader
whose card slot the slotrw-sim command drives: cards go in and out, faults
and timings are scripted.
.
rwcheck is a small Japanese dialog program that self-tests a reader through
PC/SC: it waits for a card, powers it on for five seconds and logs each step.
slotrw-demo shows the driver's reader link byte by byte.")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

# Depends: dpkg-shlibdeps over the linked libraries (C and C++ runtime, ncurses, GTK when the
# desktop front is built), plus what no link shows: pcscd hosts the handler, and rwcheck loads
# libpcsclite at run time.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pcscd, libpcsclite1")

# The reader.conf.d entry is a conffile; the maintainer scripts restart a running pcscd.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${SLOTRW_DEBIAN_CONTROL_EXTRA})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Files go to their final paths under DESTDIR, so the handler and its entry keep the absolute
# places pcscd looks in; everything else goes under /usr whatever prefix the tree was built for.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

include(CPack)
