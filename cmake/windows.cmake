# The Windows build's dependencies, built or found for the target.

# The wide (UTF-16) Windows API throughout: the program's UTF-8 is converted at each call.
add_compile_definitions(UNICODE _UNICODE)

# Boost's header-only parts from the machine's own copy, through a folder that holds only boost/:
# the machine's /usr/include would bring the Linux C library's headers in front of mingw's.
set(PAINEL_BOOST_INCLUDE ${CMAKE_BINARY_DIR}/boost-include)
file(MAKE_DIRECTORY ${PAINEL_BOOST_INCLUDE})
if(NOT EXISTS ${PAINEL_BOOST_INCLUDE}/boost)
  file(CREATE_LINK /usr/include/boost ${PAINEL_BOOST_INCLUDE}/boost SYMBOLIC)
endif()
add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${PAINEL_BOOST_INCLUDE})
# Windows 7 and later; Asio's sockets need Winsock.
target_compile_definitions(Boost::headers INTERFACE _WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)

# Static OpenSSL built from Debian's source package by scripts/build-openssl-mingw, kept in a cache
# outside the clone.
set(PAINEL_OPENSSL_DIR "$ENV{HOME}/.cache/nimbra-painel/openssl-mingw64" CACHE PATH
    "OpenSSL for the target (scripts/build-openssl-mingw prints it)")
list(APPEND CMAKE_FIND_ROOT_PATH ${PAINEL_OPENSSL_DIR})
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
foreach(lib OpenSSL::Crypto OpenSSL::SSL)
  set_property(TARGET ${lib} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt)
endforeach()

# GoogleTest from the machine's sources, built for the target; it names its targets GTest::*.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
