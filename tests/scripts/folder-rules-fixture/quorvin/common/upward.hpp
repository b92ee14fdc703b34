#pragma once
// A fixture header that breaks the folder rule: common/ includes os/.
#include "quorvin/os/clock.hpp"
