# Static Windows builds of OpenSSL, libmosquitto and libcurl for a MinGW cross build, from the
# prefix that scripts/windows-deps fills (QUORVIN_WINDOWS_DEPS). They are exposed under the
# names the Linux build's packages give, so the source folders link them the same way.
set(_prefix ${QUORVIN_WINDOWS_DEPS})
foreach(_file lib/libcrypto.a lib/libssl.a lib/libmosquitto_static.a lib/libcurl.a
    include/openssl/ssl.h include/mosquitto.h include/curl/curl.h)
  if(NOT EXISTS ${_prefix}/${_file})
    message(FATAL_ERROR "${_prefix}/${_file} is missing: build the prefix with scripts/windows-deps")
  endif()
endforeach()

# The system libraries the three need in a static link.
set(_system_libraries ws2_32 crypt32 bcrypt advapi32 user32 gdi32)

# quorvin_windows_library(<name> <archive> <interface libraries> [<definitions>])
function(quorvin_windows_library name archive libraries definitions)
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES
    IMPORTED_LOCATION ${_prefix}/lib/${archive}
    INTERFACE_INCLUDE_DIRECTORIES ${_prefix}/include
    INTERFACE_LINK_LIBRARIES "${libraries}"
    INTERFACE_COMPILE_DEFINITIONS "${definitions}")
endfunction()
quorvin_windows_library(OpenSSL::Crypto libcrypto.a "${_system_libraries}" "")
quorvin_windows_library(OpenSSL::SSL libssl.a "OpenSSL::Crypto" "")
quorvin_windows_library(CURL::libcurl libcurl.a "OpenSSL::SSL;${_system_libraries}" CURL_STATICLIB)
quorvin_windows_library(PkgConfig::MOSQUITTO libmosquitto_static.a
  "OpenSSL::SSL;${_system_libraries}" LIBMOSQUITTO_STATIC)
