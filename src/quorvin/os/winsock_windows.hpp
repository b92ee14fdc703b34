#pragma once
// Winsock's start and error texts, shared by the socket files on Windows (net_socket_windows.cpp
// and stream_socket_windows.cpp). Compiled on Windows only; internal to the os module.
#include "quorvin/os/system_windows.hpp"
// clang-format off
#include <ws2tcpip.h>
// clang-format on

#include <string>

#include "quorvin/common/errors.hpp"

namespace quorvin::winsock {

// Starts Winsock once per process, before the first call; the agent's libraries start it too,
// and the calls count, so this one is never undone. Any thread. Throws RuntimeError when
// Winsock cannot be started.
inline void start() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw RuntimeError("cannot start Winsock");
}

// "Winsock error <code>", for messages.
inline std::string error_text(int code) { return "Winsock error " + std::to_string(code); }

}  // namespace quorvin::winsock
