#pragma once
// The Modbus function codes the tests find in a device's request log.
constexpr int FC_READ_COILS = 1;
constexpr int FC_READ_DISCRETE = 2;
constexpr int FC_READ_HOLDING = 3;
constexpr int FC_READ_INPUT = 4;
constexpr int FC_WRITE_COIL = 5;
constexpr int FC_WRITE_REGISTER = 6;
constexpr int FC_WRITE_COILS = 15;
constexpr int FC_WRITE_REGISTERS = 16;
