/*
 * Opens TCP connections and listeners and hands them back as plain file descriptors that the
 * caller owns and must close. Connecting and listening follow one path: the host text is stripped
 * of brackets, resolved to a list of addresses, and these are tried in order until one works.
 * Sockets that fail on the way are closed here, and the last failure becomes the error text. The
 * other functions work on descriptors that already exist, or on the signal setting of the whole
 * process; apart from that setting, no state is kept between calls.
 */
#include "platform/net_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <chrono>
#include <cmath>
#include <cstring>

namespace {

QString errno_text(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

// getaddrinfo() takes a numeric IPv6 address without brackets, so a surrounding pair is removed
// after trimming. Blank text and "[]" both come out empty, which tcp_connect() refuses and
// tcp_listen() takes as no particular address.
QByteArray bare_host(const QString& host)
{
    QString h = host.trimmed();
    if (h.startsWith(QLatin1Char('[')) && h.endsWith(QLatin1Char(']')))
        h = h.mid(1, h.size() - 2);
    return h.toUtf8();
}

// A host that contains a colon gets brackets, so that the port stays distinguishable from the
// address; one already bracketed is left alone.
QString endpoint_text(const QString& host, int port)
{
    return host.contains(QLatin1Char(':')) && !host.startsWith(QLatin1Char('['))
               ? QStringLiteral("[%1]:%2").arg(host).arg(port)
               : QStringLiteral("%1:%2").arg(host).arg(port);
}

// Frees the resolver's list on every return path. The null check covers a lookup that failed and
// left no list.
struct AddrInfoList {
    addrinfo* head = nullptr;
    ~AddrInfoList() { if (head) freeaddrinfo(head); }
};

// Waits for a non-blocking connect to finish; 0 on success, else the errno of the failure.
int finish_connect(int fd, int timeout_ms)
{
    pollfd p{fd, POLLOUT, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0)
        return ETIMEDOUT;
    if (rc < 0)
        return errno;
    // poll() also reports the socket ready when the connect has failed, so readiness alone proves
    // nothing. SO_ERROR holds the real outcome, and 0 means connected.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0)
        return errno;
    return so_error;
}

}  // namespace

int tcp_connect(const QString& host, int port, double timeout_s, QString* error)
{
    const QByteArray node = bare_host(host);
    if (node.isEmpty()) {
        *error = QStringLiteral("No host given");
        return -1;
    }
    if (port < 1 || port > 65535) {
        *error = QStringLiteral("TCP port %1 out of range 1..65535").arg(port);
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    AddrInfoList list;
    const int gai = getaddrinfo(node.constData(), QByteArray::number(port).constData(), &hints, &list.head);
    if (gai != 0) {
        *error = QStringLiteral("Cannot resolve host '%1': %2")
                     .arg(QString::fromUtf8(node), QString::fromLocal8Bit(gai_strerror(gai)));
        return -1;
    }

    using Clock = std::chrono::steady_clock;
    // One deadline is shared by the addresses, counted from the end of name resolution. Rounding
    // up and the 1 ms floor keep tiny or negative timeouts usable: 0.0015 s becomes 2 ms, and 0 s
    // becomes 1 ms.
    const auto deadline = Clock::now() + std::chrono::milliseconds(
                              static_cast<long long>(std::ceil(std::max(timeout_s, 0.001) * 1000.0)));
    int last_err = ETIMEDOUT;
    for (addrinfo* ai = list.head; ai; ai = ai->ai_next) {
        // Whole milliseconds still left: with 3 s in total, an address that fails after 2 s leaves
        // about 1 s for the next. Stopping at zero also keeps a negative value away from poll(),
        // which would wait without limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            last_err = ETIMEDOUT;
            break;
        }
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            last_err = errno;
            continue;
        }
        int err = 0;
        // On a non-blocking socket EINPROGRESS is the normal start of a connect, not a failure;
        // other errors count at once against this address.
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0)
            err = (errno == EINPROGRESS) ? finish_connect(fd, static_cast<int>(left)) : errno;
        if (err == 0) {
            // Turns off Nagle's algorithm, so small writes are not held back while earlier data
            // awaits acknowledgement.
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        last_err = err;
        ::close(fd);
    }
    *error = last_err == ETIMEDOUT
                 ? QStringLiteral("Connection to %1 timed out").arg(endpoint_text(host, port))
                 : QStringLiteral("Cannot connect to %1: %2").arg(endpoint_text(host, port), errno_text(last_err));
    return -1;
}

int tcp_listen(const QString& host, int port, int* bound_port, QString* error)
{
    if (port < 0 || port > 65535) {
        *error = QStringLiteral("TCP port %1 out of range 0..65535").arg(port);
        return -1;
    }
    const QByteArray node = bare_host(host);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_PASSIVE;
    AddrInfoList list;
    // With a null node, AI_PASSIVE makes the resolver return the wildcard address, so an empty
    // host listens on all interfaces.
    const int gai = getaddrinfo(node.isEmpty() ? nullptr : node.constData(),
                                QByteArray::number(port).constData(), &hints, &list.head);
    if (gai != 0) {
        *error = QStringLiteral("Cannot listen on %1: %2")
                     .arg(endpoint_text(host, port), QString::fromLocal8Bit(gai_strerror(gai)));
        return -1;
    }
    int last_err = EADDRNOTAVAIL;
    for (addrinfo* ai = list.head; ai; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            last_err = errno;
            continue;
        }
        // Lets a restarted server bind its port again while old connections linger in TIME_WAIT.
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 128) == 0) {
            // Asks the kernel for the port, since with port 0 the number is known only after
            // bind().
            sockaddr_storage local{};
            socklen_t len = sizeof local;
            getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
            *bound_port = local.ss_family == AF_INET6
                              ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                              : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
            return fd;
        }
        // Saved before close(), which may overwrite errno.
        last_err = errno;
        ::close(fd);
    }
    *error = QStringLiteral("Cannot listen on %1: %2").arg(endpoint_text(host, port), errno_text(last_err));
    return -1;
}

int tcp_accept(int listener, QString* address, int* port)
{
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd;
    do {
        // On Linux an accepted socket does not inherit the listener's non-blocking mode, so both
        // flags are requested again.
        fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        // An IPv4 peer on an IPv6 socket carries its address in the last 4 of the 16 bytes, from
        // index 12.
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
            inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
        else
            inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        *port = ntohs(in6->sin6_port);
    } else {
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(&peer);
        inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
        *port = ntohs(in4->sin_port);
    }
    *address = QString::fromLatin1(text);
    return fd;
}

// Reads in pieces until the kernel has nothing more, so a close by the peer shows up only after
// the data sent before it is discarded. On success *error is left untouched.
bool drain_socket(int fd, QString* error)
{
    char sink[512];
    for (;;) {
        const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0)
            continue;
        if (n == 0) {
            *error = QStringLiteral("Connection closed by the device");
            return false;
        }
        if (errno == EINTR)
            continue;
        // Nothing is waiting and the connection is still open: the normal way out.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return true;
        *error = QStringLiteral("Connection failed: %1").arg(errno_text(errno));
        return false;
    }
}

void ignore_sigpipe()
{
    // Process-wide and once: blocking the signal around every request would cost more
    // system calls than the request itself on a fast link.
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}
