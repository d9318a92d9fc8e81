# Where an install puts things, and the version every program reports.
#
# Programs, manual pages and documents follow GNUInstallDirs under CMAKE_INSTALL_PREFIX. The
# IFD handler and its reader.conf.d entry go where the local pcscd looks for them, which
# libpcsclite's pkg-config file names; those two places are absolute and do not move with the
# prefix (a pcscd looks nowhere else), only with DESTDIR.
include(GNUInstallDirs)
# Two packages: the driver (handler, reader entry, slotrw-sim, slotrw-demo, their manual pages)
# and rwcheck with its desktop and terminal fronts. Whatever names no component is the driver's.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME driver)
find_package(PkgConfig REQUIRED)
pkg_get_variable(_slotrw_dropdir libpcsclite usbdropdir)
pkg_get_variable(_slotrw_confdir libpcsclite serialconfdir)
if(NOT _slotrw_dropdir)
  set(_slotrw_dropdir /usr/lib/pcsc/drivers)
endif()
if(NOT _slotrw_confdir)
  set(_slotrw_confdir /etc/reader.conf.d)
endif()
set(SLOTRW_PCSC_DRIVER_DIR "${_slotrw_dropdir}/serial" CACHE PATH
    "Folder of pcscd's serial reader drivers, where libifdslotrw.so is installed")
set(SLOTRW_READER_CONF_DIR "${_slotrw_confdir}" CACHE PATH
    "pcscd's reader.conf.d folder, where the reader's entry is installed")
# pcscd's runtime folder: its socket lives there, and it exists whenever pcscd runs (the socket
# unit or the init script makes it), so the installed reader's control socket goes there too.
set(SLOTRW_PCSCD_RUN_DIR "/run/pcscd" CACHE PATH "pcscd's runtime folder")

# slotrw_version.h: SLOTRW_VERSION, the project's version as text.
configure_file(${CMAKE_CURRENT_LIST_DIR}/slotrw_version.h.in
               ${PROJECT_BINARY_DIR}/generated/slotrw_version.h @ONLY)
add_library(slotrw_version INTERFACE)
target_include_directories(slotrw_version INTERFACE ${PROJECT_BINARY_DIR}/generated)
