/*
 * Simulates a Modbus device whose register tables, faults and timing a test controls while a
 * server thread answers requests. The constructor opens a TCP port or a pty pair, installs the
 * hooks and starts the thread; from then on each request passes through on_request, which logs it
 * and decides whether it is held, ignored, refused or delayed. The test thread and the server
 * thread share the log, the counters and the fault settings under one mutex. Table values bypass
 * on_request and go straight to the shared store, so setting them leaves no trace in the log.
 */
#include "tests/support/fake_device.h"

#include "tests/support/wait_limit.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

namespace {

// The store takes integers for every table, so bits are passed as 1 and 0.
QVector<int> to_ints(const QVector<bool>& bits)
{
    QVector<int> out;
    out.reserve(bits.size());
    for (bool b : bits)
        out.append(b ? 1 : 0);
    return out;
}

ModbusServerConfig::Kind server_kind(FakeDevice::Kind kind)
{
    switch (kind) {
    case FakeDevice::Kind::tcp: return ModbusServerConfig::Kind::tcp;
    case FakeDevice::Kind::rtu_over_tcp: return ModbusServerConfig::Kind::rtu_over_tcp;
    case FakeDevice::Kind::rtu_serial: return ModbusServerConfig::Kind::rtu_serial;
    }
    // Reached only by a value outside the enum. With no default case, the compiler can warn when a
    // new kind is left out above.
    return ModbusServerConfig::Kind::tcp;
}

}  // namespace

SocatPtyPair::SocatPtyPair() = default;

// Asks socat to end first and kills it only if it does not. Both paths wait, so the process is
// reaped before its QProcess goes away.
SocatPtyPair::~SocatPtyPair()
{
    if (socat_ && socat_->state() != QProcess::NotRunning) {
        socat_->terminate();
        if (!socat_->waitForFinished(ORDINARY_WAIT_MS)) {
            socat_->kill();
            socat_->waitForFinished(ORDINARY_WAIT_MS);
        }
    }
}

// Returns true only once both links exist, so either end can be opened right away. On failure the
// reason is written through error, which must not be null.
bool SocatPtyPair::start(QString* error)
{
    const QString socat = QStandardPaths::findExecutable(QStringLiteral("socat"));
    if (socat.isEmpty()) {
        *error = QStringLiteral("socat is not installed");
        return false;
    }
    const QString base = qEnvironmentVariable("PERLIX_TEST_TMP", QDir::tempPath());
    QDir().mkpath(base);
    // Qt replaces the XXXXXX with a unique ending, so tests running side by side get separate
    // links.
    dir_ = std::make_unique<QTemporaryDir>(base + QStringLiteral("/pty-XXXXXX"));
    if (!dir_->isValid()) {
        *error = QStringLiteral("Cannot create a folder for the pty links");
        return false;
    }

    socat_ = std::make_unique<QProcess>();
    socat_->setProgram(socat);
    // Raw mode without echo is needed because Modbus RTU frames are binary: a terminal in its
    // normal mode would alter or act on bytes such as 0x0D and 0x03, and echo would send a frame
    // back to its sender.
    socat_->setArguments({QStringLiteral("pty,raw,echo=0,link=") + server_end(),
                          QStringLiteral("pty,raw,echo=0,link=") + client_end()});
    socat_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Taken before the fork. If the parent dies early, the child gets a new parent, and its
    // getppid no longer equals this value.
    const pid_t parent = ::getpid();
    // Has to be set before start. Linux ties the death signal to the thread that started the
    // child, so start should run on a thread that outlives the pair.
    socat_->setChildProcessModifier([parent] {
        // In the child, before socat runs: end with the parent, also when it is killed.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(1);  // the parent died before the line above took effect
    });
    socat_->start();
    if (!socat_->waitForStarted(ORDINARY_WAIT_MS)) {
        *error = QStringLiteral("socat did not start");
        return false;
    }
    // socat makes the two links once both ptys exist; this is set-up, not a timed assertion.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ORDINARY_WAIT_MS);
    // Looks every 5 ms and gives up at the deadline or when socat is no longer running.
    while (!(QFileInfo::exists(server_end()) && QFileInfo::exists(client_end()))) {
        if (std::chrono::steady_clock::now() > deadline || socat_->state() != QProcess::Running) {
            *error = QStringLiteral("socat made no pty pair");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

QString SocatPtyPair::server_end() const
{
    return dir_ ? dir_->filePath(QStringLiteral("device")) : QString();
}

QString SocatPtyPair::client_end() const
{
    return dir_ ? dir_->filePath(QStringLiteral("master")) : QString();
}

qint64 SocatPtyPair::pid() const
{
    // Zero stands for no running helper, as a process id of its own is never zero.
    return socat_ && socat_->state() == QProcess::Running ? socat_->processId() : 0;
}

// The thread starts within the initialiser list and uses server_ at once, so server_ and finished_
// have to be declared before _thread. The server is only referenced and must outlive this object.
ServerThread::ServerThread(ModbusServer& server)
    : server_(server), _thread([this] {
          server_.serve();
          finished_.store(true);
      })
{
}

void ServerThread::stop_and_join()
{
    // The stop has to come first: serve returns because of it, and the join would otherwise wait
    // for good. A second call finds nothing to join.
    server_.stop();
    if (_thread.joinable())
        _thread.join();
}

// On a failed pty or listen the constructor returns early with the reason in error_, before the
// server thread is started and running_ is set.
FakeDevice::FakeDevice(Kind kind, int unit_id, int table_size)
    : kind_(kind), unit_id_(unit_id), store_(std::make_shared<ModbusTableStore>(table_size, table_size))
{
    ModbusServerConfig config;
    config.kind = server_kind(kind);
    config.host = host();
    // Port 0 lets the system choose a free port, so parallel tests do not collide; the real number
    // is read back after listen.
    config.port = 0;
    config.unit_id = unit_id;
    config.baud = serial_baud();
    if (kind == Kind::rtu_serial) {
        // The pair has to be up before the server is configured, because the server opens one end
        // of it and clients open the other.
        pty_ = std::make_unique<SocatPtyPair>();
        if (!pty_->start(&error_))
            return;
        config.serial_port = pty_->server_end();
    }

    server_ = std::make_unique<ModbusServer>(config, store_);
    // All hooks are installed before the server thread exists, so no request or connection is
    // missed. They run on that thread, hence the locks in them.
    server_->request_hook = [this](const ModbusRequestInfo& info) { return on_request(info); };
    server_->on_answer_sent = [this](const ModbusRequestInfo&) {
        std::lock_guard lock(_mutex);
        ++answers_;
    };
    server_->on_client_connected = [this](const QString&, int) {
        std::lock_guard lock(_mutex);
        ++clients_;
    };
    server_->on_client_lost = [this](const QString&, int) {
        std::lock_guard lock(_mutex);
        --clients_;
    };
    if (!server_->listen(&error_))
        return;
    port_ = server_->bound_port();
    serving_ = std::make_unique<ServerThread>(*server_);
    running_ = true;
}

FakeDevice::~FakeDevice()
{
    // Order matters here. A held request would keep the server thread inside on_request for up to
    // a minute, so it is let go first; then the thread object goes, and only then the server it
    // refers to.
    release_held();
    serving_.reset();
    server_.reset();
}

QString FakeDevice::serial_port() const
{
    return pty_ ? pty_->client_end() : QString();
}

qint64 FakeDevice::helper_pid() const
{
    return pty_ ? pty_->pid() : 0;
}

ModbusClientPtr FakeDevice::make_client(double timeout_s) const
{
    switch (kind_) {
    case Kind::tcp: return make_tcp_client(host(), port_, timeout_s);
    case Kind::rtu_over_tcp: return make_rtu_over_tcp_client(host(), port_, timeout_s);
    case Kind::rtu_serial: return make_serial_rtu_client(serial_port(), serial_baud(), 'N', 1, 8, timeout_s);
    }
    return nullptr;
}

// Runs on the server thread for each request. The test's predicates are called with the mutex
// held, so they must look only at the request and not call device methods that lock.
ModbusRequestAction FakeDevice::on_request(const ModbusRequestInfo& info)
{
    std::unique_lock lock(_mutex);
    // Logged before anything else, so held, ignored and refused requests appear too.
    log_.append(info);
    // Works once: the matching request is itself left unanswered, and the silence then lasts until
    // set_silent(false).
    if (silent_at_ && silent_at_(info)) {
        silent_at_ = nullptr;
        silent_ = true;
    }
    // Also works once, and without a predicate it takes the next request of any kind. The wait
    // gives up the mutex, so the test can go on calling the device meanwhile.
    if (hold_next_ && (!hold_which_ || hold_which_(info))) {
        hold_next_ = false;
        hold_which_ = nullptr;
        holding_ = true;
        // Only a test that forgets to release reaches the bound.
        released_.wait_for(lock, std::chrono::seconds(60), [this] { return !holding_; });
        holding_ = false;
    }
    ModbusRequestAction action;
    // Read after the hold, so silence, exceptions or a delay set while a request was held still
    // apply to it.
    if (silent_) {
        action.kind = ModbusRequestAction::Kind::ignore;
        return action;
    }
    // A rule applies when the ranges overlap at all. A read of 4 from 600 ends at 603, so a rule
    // for 603 to 610 refuses it and one from 604 does not. A count of 0 is treated as 1.
    const int last = info.address + std::max(info.count, 1) - 1;
    for (const ExceptionRule& rule : exceptions_) {
        if (rule.function == info.function && info.address <= rule.last && last >= rule.first) {
            action.kind = ModbusRequestAction::Kind::exception;
            action.exception_code = rule.code;
            break;
        }
    }
    // Set for exceptions as well, so a refusal comes as late as a normal answer.
    action.delay_ms = delay_ms_;
    return action;
}

bool FakeDevice::set_coils(int address, const QVector<bool>& values)
{
    return store_->set_values(ModbusTable::coils, address, to_ints(values));
}

bool FakeDevice::set_discrete_inputs(int address, const QVector<bool>& values)
{
    return store_->set_values(ModbusTable::discrete_inputs, address, to_ints(values));
}

bool FakeDevice::set_holding_registers(int address, const QVector<int>& values)
{
    return store_->set_values(ModbusTable::holding_registers, address, values);
}

bool FakeDevice::set_input_registers(int address, const QVector<int>& values)
{
    return store_->set_values(ModbusTable::input_registers, address, values);
}

QVector<bool> FakeDevice::bits_of(ModbusTable table, int address, int count) const
{
    QVector<bool> out;
    // Any value other than zero reads as a set bit.
    for (int v : store_->get_values(table, address, count))
        out.append(v != 0);
    return out;
}

QVector<bool> FakeDevice::coils(int address, int count) const
{
    return bits_of(ModbusTable::coils, address, count);
}

QVector<bool> FakeDevice::discrete_inputs(int address, int count) const
{
    return bits_of(ModbusTable::discrete_inputs, address, count);
}

QVector<int> FakeDevice::holding_registers(int address, int count) const
{
    return store_->get_values(ModbusTable::holding_registers, address, count);
}

QVector<int> FakeDevice::input_registers(int address, int count) const
{
    return store_->get_values(ModbusTable::input_registers, address, count);
}

// Builds 30 bytes, 26 of text and 4 of numbers, which fill input registers 1000 to 1014. Each
// number keeps only its low byte.
void FakeDevice::preset_module(int uid, const QString& text, int hw, int fw, int build)
{
    // Short text is filled up with zero bytes and long text is cut at 26, so the numbers after it
    // keep their places.
    QByteArray bytes = text.toLatin1().leftJustified(26, '\0', true);
    bytes.append(static_cast<char>(uid));
    bytes.append(static_cast<char>(hw));
    bytes.append(static_cast<char>(fw));
    bytes.append(static_cast<char>(build));
    QVector<int> block;
    // The first byte of a pair is the low one: "AB" becomes 0x4241, and uid 5 with hw 1 gives 5 +
    // 256 = 261 in register 1013. The casts to quint8 stop bytes above 127 from turning negative
    // and spoiling the high byte.
    for (int i = 0; i < bytes.size(); i += 2)
        block.append(static_cast<quint8>(bytes[i]) | (static_cast<quint8>(bytes[i + 1]) << 8));
    set_input_registers(1000, block);
    set_holding_registers(100, {unit_id_, 9, 0});
}

QVector<ModbusRequestInfo> FakeDevice::requests() const
{
    std::lock_guard lock(_mutex);
    // The caller gets its own list and can walk it while new requests arrive.
    return log_;
}

void FakeDevice::clear_requests()
{
    std::lock_guard lock(_mutex);
    log_.clear();
}

int FakeDevice::count_requests(int function, int address) const
{
    std::lock_guard lock(_mutex);
    return static_cast<int>(std::count_if(log_.begin(), log_.end(), [&](const ModbusRequestInfo& r) {
        // A negative address matches every address, which counts all requests of the function.
        return r.function == function && (address < 0 || r.address == address);
    }));
}

// Trails the request log: a held or ignored request is logged but not counted here.
int FakeDevice::answers_sent() const
{
    std::lock_guard lock(_mutex);
    return answers_;
}

int FakeDevice::client_count() const
{
    std::lock_guard lock(_mutex);
    return clients_;
}

void FakeDevice::set_silent(bool silent)
{
    std::lock_guard lock(_mutex);
    // Leaves a predicate set by fall_silent_at in place, so the device can still fall silent
    // later.
    silent_ = silent;
}

void FakeDevice::fall_silent_at(std::function<bool(const ModbusRequestInfo&)> which)
{
    std::lock_guard lock(_mutex);
    silent_at_ = std::move(which);
}

// Both ends of the range are included. The first matching rule wins, so a later rule for the same
// addresses has no effect until the list is cleared.
void FakeDevice::set_exception_for(int function, int first_address, int last_address, int code)
{
    std::lock_guard lock(_mutex);
    exceptions_.append({function, first_address, last_address, code});
}

void FakeDevice::clear_exceptions()
{
    std::lock_guard lock(_mutex);
    exceptions_.clear();
}

void FakeDevice::set_delay_ms(int ms)
{
    std::lock_guard lock(_mutex);
    delay_ms_ = std::max(ms, 0);
}

// Arms a single hold; calling it again before a match replaces the predicate. A test can wait for
// holding() to know that the request has arrived.
void FakeDevice::hold_next_answer(std::function<bool(const ModbusRequestInfo&)> which)
{
    std::lock_guard lock(_mutex);
    hold_next_ = true;
    hold_which_ = std::move(which);
}

bool FakeDevice::holding() const
{
    std::lock_guard lock(_mutex);
    return holding_;
}

// Also cancels a hold that no request has reached yet.
void FakeDevice::release_held()
{
    {
        std::lock_guard lock(_mutex);
        hold_next_ = false;
        hold_which_ = nullptr;
        holding_ = false;
    }
    // Notified after the mutex is free, so the woken server thread can take it at once.
    released_.notify_all();
}

void FakeDevice::drop_connections()
{
    // There is no server when the pty pair could not be made.
    if (server_)
        server_->drop_clients();
}
