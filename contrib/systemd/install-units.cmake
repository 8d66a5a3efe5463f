# Installs the systemd units with the host's path under the prefix of this
# installation (known only now: `cmake --install --prefix`, a package build).
# QUODLE_UNITS_DIR and QUODLE_BINDIR come from the install step before this.
foreach(unit quodle-host.socket quodle-host@.service)
  file(READ "${QUODLE_UNITS_DIR}/${unit}" text)
  string(REPLACE "/usr/bin/quodle-host" "${CMAKE_INSTALL_PREFIX}/${QUODLE_BINDIR}/quodle-host" text "${text}")
  set(to "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system/${unit}")
  message(STATUS "Installing: ${to}")
  file(WRITE "${to}" "${text}")
endforeach()
