#pragma once
// Pieces of the Modbus framing that libmodbus keeps to itself.

#include <cstddef>
#include <cstdint>

// CRC-16/MODBUS of an RTU frame's bytes; it goes on the wire low byte first.
uint16_t modbus_crc16(const uint8_t* data, std::size_t length);
