# Writes the systemd units with the host's path under the prefix of this
# installation (known only now: `cmake --install --prefix`, a package build)
# into QUODLE_UNITS_OUT, from which the install() after this copies them.
# QUODLE_UNITS_DIR, QUODLE_UNITS_OUT, QUODLE_UNITS and QUODLE_BINDIR come
# from the install step before this.
foreach(unit ${QUODLE_UNITS})
  file(READ "${QUODLE_UNITS_DIR}/${unit}" text)
  string(REPLACE "/usr/bin/quodle-host" "${CMAKE_INSTALL_PREFIX}/${QUODLE_BINDIR}/quodle-host" text "${text}")
  file(WRITE "${QUODLE_UNITS_OUT}/${unit}" "${text}")
endforeach()
