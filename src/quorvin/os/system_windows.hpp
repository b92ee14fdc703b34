#pragma once
// The Windows system headers the os folder's Windows files start with, in the order they must
// come: <winsock2.h> before <windows.h>, which would otherwise bring the older <winsock.h> that
// clashes with it once several of these files are compiled together as one. Compiled on Windows
// only; internal to the os module.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on
