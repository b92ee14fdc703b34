# The header-only packages for a MinGW cross build on Debian. nlohmann-json, spdlog (with fmt)
# and CLI11 are plain headers, so the host's copies serve any target; they are exposed through
# a folder of links that holds nothing else, so no other host header can reach a Windows
# compile. GoogleTest is built from Debian's sources in /usr/src/googletest.
set(_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_headers})
foreach(_name nlohmann spdlog fmt CLI)
  if(NOT EXISTS /usr/include/${_name})
    message(FATAL_ERROR "/usr/include/${_name} is missing: run scripts/setup")
  endif()
  if(NOT EXISTS ${_headers}/${_name})
    file(CREATE_LINK /usr/include/${_name} ${_headers}/${_name} SYMBOLIC)
  endif()
endforeach()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${_headers})

# spdlog's headers (Debian's are set up for an external fmt); the build compiles its code once,
# as the library quorvin_spdlog (CMakeLists.txt).
add_library(spdlog::spdlog INTERFACE IMPORTED)
target_include_directories(spdlog::spdlog SYSTEM INTERFACE ${_headers})

add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${_headers})

if(QUORVIN_TESTS)
  if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
    message(FATAL_ERROR "/usr/src/googletest is missing: run scripts/setup")
  endif()
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  # Added before the project's warning flags, which GoogleTest's own code is not held to.
  # Its CMake gives the GTest::gtest, GTest::gtest_main and GTest::gmock names.
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
