// Published JSON object.
#include "device/kestrune_5.h"

void kestrune_5::GenJsonData() {}
