#pragma once
// A fixture header that keeps the folder rule: os/ includes common/.
#include "quorvin/common/upward.hpp"
