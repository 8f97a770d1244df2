#include "tests/support/fake_device.h"
