// A stand-in for ping.exe in the Windows journey under Wine, whose own ping reports nearly every
// address as alive: answers (exit status 0) for the addresses listed in ping-alive.txt beside
// it, one per line, and fails at once (status 1) for every other. The address is the last
// argument, as the agent's "ping -n 1 -w <ms> <address>" gives it.
#include <windows.h>

#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string address = argv[argc - 1];
  char own_path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameA(nullptr, own_path, MAX_PATH);
  if (length == 0 || length == MAX_PATH) return 2;
  std::string list(own_path, length);
  list = list.substr(0, list.find_last_of("\\/") + 1) + "ping-alive.txt";
  std::ifstream alive(list);
  std::string line;
  while (std::getline(alive, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == address) return 0;
  }
  return 1;
}
