#include "platform/serial_custom_baud.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Drivers may round a custom rate to the nearest divisor they can make; within 2 % the line
// still runs at the asked rate (the kernel itself treats rates that close as the same one).
bool close_enough(unsigned actual, int wanted)
{
    return std::abs(static_cast<long>(actual) - wanted) * 50L <= wanted;
}

}  // namespace

int serial_port_speed(int fd)
{
    struct termios2 tio;
    if (ioctl(fd, TCGETS2, &tio) != 0)
        return -1;
    return static_cast<int>(tio.c_ospeed);
}

bool ensure_serial_port_speed(int fd, int baud, const QString& port_name, QString* error)
{
    struct termios2 tio;
    if (ioctl(fd, TCGETS2, &tio) != 0) {
        *error = QStringLiteral("Cannot read the settings of serial port %1: %2")
                     .arg(port_name, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (tio.c_ospeed == static_cast<unsigned>(baud) && tio.c_ispeed == static_cast<unsigned>(baud))
        return true;

    tio.c_cflag &= ~CBAUD;
    tio.c_cflag |= BOTHER;
    tio.c_cflag &= ~(CBAUD << IBSHIFT);  // input speed follows the output speed
    tio.c_ospeed = static_cast<unsigned>(baud);
    tio.c_ispeed = static_cast<unsigned>(baud);
    if (ioctl(fd, TCSETS2, &tio) != 0) {
        *error = QStringLiteral("Serial port %1 does not accept %2 baud: %3")
                     .arg(port_name).arg(baud).arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    struct termios2 check;
    if (ioctl(fd, TCGETS2, &check) != 0 || !close_enough(check.c_ospeed, baud)
        || !close_enough(check.c_ispeed, baud)) {
        *error = QStringLiteral("Serial port %1 does not accept %2 baud").arg(port_name).arg(baud);
        return false;
    }
    return true;
}
