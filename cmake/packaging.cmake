# packaging.cmake - Debian package of the service (cpack -G DEB): executable, systemd unit, maintainer scripts.
# Only the service is installed; kavro-sim, tests and benchmarks have no install rules and stay out.

# In a cross build the tests start the project's own binaries through the emulator that runs the tests
# (tests/support); the emulator gets a full path since the tests execve it.
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR AND TARGET rktestsupport)
  set(rk_emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
  list(GET rk_emulator 0 rk_emulator_cmd)
  find_program(RK_EMULATOR_PATH ${rk_emulator_cmd} REQUIRED NO_CMAKE_FIND_ROOT_PATH)
  list(REMOVE_AT rk_emulator 0)
  list(PREPEND rk_emulator ${RK_EMULATOR_PATH})
  string(REPLACE ";" "\\;" rk_emulator "${rk_emulator}")
  target_compile_definitions(rktestsupport PUBLIC "RK_EMULATOR=\"${rk_emulator}\"")
endif()

set(RK_PACKAGE_NAME ruvo-kavrocommands)

install(TARGETS ruvo-kavrocommands RUNTIME DESTINATION bin)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/ruvo-kavrocommands.service DESTINATION lib/systemd/system)

# Debian architecture of the target, not of the build machine (dpkg --print-architecture would say amd64
# in a cross build).
if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  execute_process(COMMAND dpkg-architecture -qDEB_HOST_ARCH -t${CMAKE_LIBRARY_ARCHITECTURE}
                  OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${RK_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Ruvo-KavroVoverizu")
set(CPACK_PACKAGE_CONTACT "Ruvo-KavroVoverizu maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kavro commands to building-automation controllers on MQTT events")
set(CPACK_PACKAGE_DESCRIPTION "Resident service that keeps building-automation controllers in a known
state: whenever a message arrives on a watched MQTT topic it sends the operator's Kavro
command frames to each controller over TCP and checks the answers. Embedded web panel
on port 8932.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts create the system user with adduser and use systemd's helper when present.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mosquitto")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
