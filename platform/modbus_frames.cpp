/*
 * Computes the checksum bit by bit, with no lookup table or state kept between calls.
 */
#include "platform/modbus_frames.h"

uint16_t modbus_crc16(const uint8_t* data, std::size_t length)
{
    uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        // 0xA001 is the polynomial 0x8005 bit-reversed, to suit shifting out the lowest bit first.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}
