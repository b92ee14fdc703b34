#pragma once
// The facts that differ per system at build time (platform_<system>.cpp). Internal to the os
// module.

namespace quorvin::platform_os {

// The identifier of the system this build is for: "linux", "darwin" or "win32".
const char* native_platform_id();

}  // namespace quorvin::platform_os
