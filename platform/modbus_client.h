#pragma once
// The Modbus master link that every part of the program talks through.
// Nothing here throws: every request answers a ModbusReply.

#include <QString>
#include <QVector>
#include <memory>

struct ModbusReply {
    enum class Status {
        ok,           // a good answer
        exception,    // the device answered with an exception code (exception_code)
        no_response,  // time-out, bad CRC, garbled or wrong-length answer
        failed,       // nothing usable was exchanged: link not open, broken, refused,
                      // or an argument out of range so nothing was sent
    };

    Status status = Status::failed;
    int exception_code = 0;
    QVector<quint16> registers;  // register reads, in address order
    QVector<bool> bits;          // bit reads, exactly `count` entries
    QString error;               // short English text, empty when ok; an address in it is
                                 // counted from 1, as the user sees it (protocol address + 1)

    bool isError() const { return status != Status::ok; }
    // True when the client call itself failed, as opposed to a missing or error answer.
    bool raised() const { return status == Status::failed; }

    static ModbusReply make_ok() { ModbusReply r; r.status = Status::ok; return r; }
    static ModbusReply make_failed(const QString& text) {
        ModbusReply r; r.status = Status::failed; r.error = text; return r;
    }
    static ModbusReply make_no_response(const QString& text) {
        ModbusReply r; r.status = Status::no_response; r.error = text; return r;
    }
    static ModbusReply make_exception(int code, const QString& text) {
        ModbusReply r; r.status = Status::exception; r.exception_code = code; r.error = text; return r;
    }
};

class ModbusClient {
public:
    virtual ~ModbusClient() = default;

    // Opens the port or connection; true when the link is open. last_error() tells why not.
    virtual bool connect() = 0;
    virtual void close() = 0;
    virtual bool is_open() const = 0;
    virtual QString last_error() const = 0;

    // Response time-out in seconds; applied at the next request.
    virtual double timeout() const = 0;
    virtual void set_timeout(double seconds) = 0;
    // Stored only: the link never repeats a request by itself.
    virtual int retries() const = 0;
    virtual void set_retries(int n) = 0;

    virtual bool has_serial_port() const = 0;
    // Discards pending input (serial: the port's buffer; TCP: whatever is waiting on the socket).
    virtual void flush_input() = 0;

    // `address` is the 0-based protocol address.
    virtual ModbusReply read_coils(int address, int count, int device_id) = 0;             // FC 01
    virtual ModbusReply read_discrete_inputs(int address, int count, int device_id) = 0;   // FC 02
    virtual ModbusReply read_holding_registers(int address, int count, int device_id) = 0; // FC 03
    virtual ModbusReply read_input_registers(int address, int count, int device_id) = 0;   // FC 04
    virtual ModbusReply write_coil(int address, bool value, int device_id) = 0;            // FC 05
    virtual ModbusReply write_register(int address, int value, int device_id) = 0;         // FC 06
    virtual ModbusReply write_coils(int address, const QVector<bool>& values, int device_id) = 0;    // FC 15
    virtual ModbusReply write_registers(int address, const QVector<int>& values, int device_id) = 0; // FC 16
};

using ModbusClientPtr = std::shared_ptr<ModbusClient>;

// The three kinds of link; each is made unopened and opened by connect().
// parity is 'N', 'E' or 'O'; stop_bits 1 or 2.
ModbusClientPtr make_serial_rtu_client(const QString& port, int baud, char parity, int stop_bits,
                                       int byte_size, double timeout_s);
ModbusClientPtr make_tcp_client(const QString& host, int port, double timeout_s);
// RTU frames with their CRC carried over a plain TCP connection.
ModbusClientPtr make_rtu_over_tcp_client(const QString& host, int port, double timeout_s);
