#pragma once
// Small POSIX socket helpers shared by the Modbus client and server. Every socket made here
// is close-on-exec and non-blocking, so no call on it can hang the caller.

#include <QString>


// Resolves `host` (name, IPv4 or IPv6, with or without [brackets]) and connects to the first
// address that answers within `timeout_s`. The socket, or -1 with *error set.
int tcp_connect(const QString& host, int port, double timeout_s, QString* error);

// Binds and listens on host:port (port 0 picks a free one). The socket, or -1 with *error set;
// *bound_port receives the port actually bound.
int tcp_listen(const QString& host, int port, int* bound_port, QString* error);

// Accepts one pending connection: the socket, or -1 when none is waiting.
// *address and *port receive the peer (IPv4-mapped IPv6 addresses are shown as IPv4).
int tcp_accept(int listener, QString* address, int* port);

// Reads and discards everything waiting on the socket. False with *error set when the peer
// has closed the connection or the socket failed.
bool drain_socket(int fd, QString* error);

// RTU framing writes to its socket with write(), which raises SIGPIPE when the peer has closed
// the connection and would end the program. Once called, such a write fails with EPIPE instead.
void ignore_sigpipe();
