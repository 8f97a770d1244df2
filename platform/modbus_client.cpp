#include "platform/modbus_client.h"
