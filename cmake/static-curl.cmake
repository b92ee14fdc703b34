# A static libcurl for HTTPS only, linked on this system's OpenSSL, from the prefix that
# scripts/static-curl fills (QUORVIN_STATIC_CURL), in place of Debian's shared libcurl and its
# chain of libraries the agent never uses. Exposed as CURL::libcurl, the name find_package gives.
foreach(_file lib/libcurl.a include/curl/curl.h)
  if(NOT EXISTS ${QUORVIN_STATIC_CURL}/${_file})
    message(FATAL_ERROR
      "${QUORVIN_STATIC_CURL}/${_file} is missing: build the prefix with scripts/static-curl")
  endif()
endforeach()
add_library(CURL::libcurl STATIC IMPORTED GLOBAL)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION ${QUORVIN_STATIC_CURL}/lib/libcurl.a
  INTERFACE_INCLUDE_DIRECTORIES ${QUORVIN_STATIC_CURL}/include
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;Threads::Threads"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
