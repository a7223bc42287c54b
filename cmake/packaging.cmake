# The Debian package (CPack's DEB generator: cpack --preset deb) and the Windows installer (NSIS,
# target nimbra-painel-setup). Both carry the project's version, which --version prints.

set(PAINEL_PACKAGING ${CMAKE_CURRENT_SOURCE_DIR}/packaging)

if(WIN32)
  # nimbra-painel-setup.exe beside the executable, built with the machine's makensis where it has one.
  find_program(MAKENSIS makensis)
  if(MAKENSIS)
    add_custom_command(
      OUTPUT ${CMAKE_BINARY_DIR}/nimbra-painel-setup.exe
      COMMAND ${MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION}
              -DEXE=$<TARGET_FILE:nimbra-painel> -DINI=${PAINEL_PACKAGING}/PAINEL.INI
              -DOUTFILE=${CMAKE_BINARY_DIR}/nimbra-painel-setup.exe
              ${PAINEL_PACKAGING}/windows/nimbra-painel.nsi
      DEPENDS nimbra-painel ${PAINEL_PACKAGING}/windows/nimbra-painel.nsi ${PAINEL_PACKAGING}/PAINEL.INI
      COMMENT "Building nimbra-painel-setup.exe")
    add_custom_target(nimbra-painel-setup ALL DEPENDS ${CMAKE_BINARY_DIR}/nimbra-painel-setup.exe)
  endif()
  return()
endif()

# The program and its settings in one folder: it reads PAINEL.INI beside the executable.
install(TARGETS nimbra-painel RUNTIME DESTINATION opt/nimbra-painel)
install(TARGETS painel_window LIBRARY DESTINATION opt/nimbra-painel)
install(FILES ${PAINEL_PACKAGING}/PAINEL.INI DESTINATION opt/nimbra-painel)

# What every Debian package carries: its copyright, its changelog, and the reasons for the
# lintian findings it overrides.
string(TIMESTAMP PAINEL_BUILD_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(PAINEL_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog)
file(WRITE ${PAINEL_CHANGELOG}
  "nimbra-painel (${PROJECT_VERSION}) stable; urgency=medium\n\n"
  "  * Release ${PROJECT_VERSION}.\n\n"
  " -- nimbra-painel developers <painel@nimbra.example>  ${PAINEL_BUILD_DATE}\n")
execute_process(COMMAND gzip -9nc INPUT_FILE ${PAINEL_CHANGELOG} OUTPUT_FILE ${PAINEL_CHANGELOG}.gz
                COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${PAINEL_PACKAGING}/copyright ${PAINEL_CHANGELOG}.gz
        DESTINATION usr/share/doc/nimbra-painel)
install(FILES ${PAINEL_PACKAGING}/lintian-overrides
        DESTINATION usr/share/lintian/overrides RENAME nimbra-painel)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nimbra-painel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "call server of a call-panel installation")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Accepts WebSocket clients on one TCP port (the panels that show calls and the\n"
  "stations that issue them) and relays every text message to every connected\n"
  "client. Runs as the systemd service Nimbra_Painel_Service, set up and started\n"
  "when the package is installed, or as an operator window (nimbra-painel GUI).\n"
  "Settings: /opt/nimbra-painel/PAINEL.INI.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "nimbra-painel developers <painel@nimbra.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PAINEL_PACKAGING}/deb/postinst ${PAINEL_PACKAGING}/deb/prerm ${PAINEL_PACKAGING}/deb/postrm
  ${PAINEL_PACKAGING}/deb/conffiles)
include(CPack)
