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
              -DGUIDE=${PAINEL_PACKAGING}/guide.md -DREADME=${CMAKE_CURRENT_SOURCE_DIR}/README.md
              -DOUTFILE=${CMAKE_BINARY_DIR}/nimbra-painel-setup.exe
              ${PAINEL_PACKAGING}/windows/nimbra-painel.nsi
      DEPENDS nimbra-painel ${PAINEL_PACKAGING}/windows/nimbra-painel.nsi ${PAINEL_PACKAGING}/PAINEL.INI
              ${PAINEL_PACKAGING}/guide.md ${CMAKE_CURRENT_SOURCE_DIR}/README.md
      COMMENT "Building nimbra-painel-setup.exe")
    add_custom_target(nimbra-painel-setup ALL DEPENDS ${CMAKE_BINARY_DIR}/nimbra-painel-setup.exe)
  endif()
  return()
endif()

# Two packages: the server (nimbra-painel), which a machine without a screen installs alone, and
# the operator window (nimbra-painel-window), the module that only `nimbra-painel GUI` loads and the
# only part that needs Qt and the graphics libraries under it.
# The program and its settings in one folder: it reads PAINEL.INI beside the executable, and looks
# for the window's module beside itself.
install(TARGETS nimbra-painel RUNTIME DESTINATION opt/nimbra-painel COMPONENT server)
install(FILES ${PAINEL_PACKAGING}/PAINEL.INI DESTINATION opt/nimbra-painel COMPONENT server)
install(TARGETS painel_window LIBRARY DESTINATION opt/nimbra-painel COMPONENT window)
# How to set up a clinic from the package alone (PAINEL.INI names the guide), and the reference.
install(FILES ${PAINEL_PACKAGING}/guide.md ${CMAKE_CURRENT_SOURCE_DIR}/README.md
        DESTINATION usr/share/doc/nimbra-painel COMPONENT server)

# What every Debian package carries: its copyright, its changelog, and the reasons for the
# lintian findings it overrides.
string(TIMESTAMP PAINEL_BUILD_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(component IN ITEMS server window)
  set(package nimbra-painel)
  if(component STREQUAL window)
    set(package nimbra-painel-window)
  endif()
  set(changelog ${CMAKE_BINARY_DIR}/packaging/${package}/changelog)
  file(WRITE ${changelog}
    "${package} (${PROJECT_VERSION}) stable; urgency=medium\n\n"
    "  * Release ${PROJECT_VERSION}.\n\n"
    " -- nimbra-painel developers <painel@nimbra.example>  ${PAINEL_BUILD_DATE}\n")
  execute_process(COMMAND gzip -9nc INPUT_FILE ${changelog} OUTPUT_FILE ${changelog}.gz
                  COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${PAINEL_PACKAGING}/copyright ${changelog}.gz
          DESTINATION usr/share/doc/${package} COMPONENT ${component})
  install(FILES ${PAINEL_PACKAGING}/lintian-overrides/${package}
          DESTINATION usr/share/lintian/overrides COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server window)
set(CPACK_PACKAGE_NAME nimbra-painel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "nimbra-painel developers <painel@nimbra.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME nimbra-painel)
string(CONCAT CPACK_DEBIAN_SERVER_DESCRIPTION
  "call server of a call-panel installation\n"
  "Accepts WebSocket clients on one TCP port (the panels that show calls and the\n"
  "stations that issue them) and relays every text message to every connected\n"
  "client. Runs as the systemd service Nimbra_Painel_Service, set up and started\n"
  "when the package is installed. The operator window (nimbra-painel GUI) is in\n"
  "the package nimbra-painel-window.\n"
  "Settings: /opt/nimbra-painel/PAINEL.INI.")
# A suggestion, not a recommendation: apt installs what is recommended, and with the window would
# come Qt, X and OpenGL onto every server without a screen.
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS nimbra-painel-window)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
  ${PAINEL_PACKAGING}/deb/postinst ${PAINEL_PACKAGING}/deb/prerm ${PAINEL_PACKAGING}/deb/postrm
  ${PAINEL_PACKAGING}/deb/conffiles)

set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME nimbra-painel-window)
string(CONCAT CPACK_DEBIAN_WINDOW_DESCRIPTION
  "operator window of the nimbra-painel call server\n"
  "The window of nimbra-painel GUI: starts and stops the call server on a port\n"
  "the operator types and shows its log. Built on Qt 6; a server without a\n"
  "screen needs only the package nimbra-painel.")
# The module is the window of this very program: any other version of it would not fit. Versions
# before the split carried the module in nimbra-painel itself.
set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "nimbra-painel (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_WINDOW_PACKAGE_BREAKS "nimbra-painel (<< ${PROJECT_VERSION})")
set(CPACK_DEBIAN_WINDOW_PACKAGE_REPLACES "nimbra-painel (<< ${PROJECT_VERSION})")
include(CPack)
