#pragma once
// Serial line speed through termios2, which can set any rate the driver accepts (BOTHER),
// not only the fixed Bnnn list. Kept apart because <asm/termbits.h> clashes with <termios.h>.

#include <QString>

// The output speed the port runs at now, in baud; -1 when it cannot be read.
int serial_port_speed(int fd);

// Makes the port run at `baud`. When it already does, nothing is changed; otherwise the rate is
// set as a custom one and read back. False with *error set when the port refuses the rate or
// reports another one afterwards: the caller must not use the port at a rate it did not ask for.
bool ensure_serial_port_speed(int fd, int baud, const QString& port_name, QString* error);
