#pragma once
#include <string>

namespace orlimo::devplatform {

// One line on standard error: local time, "[devplatform]", the text. Never given secrets.
void log_line(const std::string& text);

}  // namespace orlimo::devplatform
