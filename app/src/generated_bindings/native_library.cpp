#include "generated_bindings/native_library.h"

#include "clash/clash.h"
#include "foundation/announcer.h"
#include "foundation/log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QMutex>
#include <QThread>

#include <atomic>
#include <cstdio>

namespace {
QString coreFileName() {
#if defined(Q_OS_WIN)
    return QStringLiteral("libclash.dll");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("libclash.dylib");
#else
    return QStringLiteral("libclash.so");
#endif
}

template <class Fn>
Fn as(QFunctionPointer p) {
    return reinterpret_cast<Fn>(p);
}

QByteArray copyOut(const char *s) { return s ? QByteArray(s) : QByteArray(); }
}  // namespace

bool NativeLibrary::load(const QString &explicitPath) {
    if (lib_.isLoaded()) return true;
    QStringList candidates;
    if (!explicitPath.isEmpty()) {
        candidates << explicitPath;
    } else {
        if (QCoreApplication::instance()) {
            candidates << QDir(QCoreApplication::applicationDirPath()).filePath(coreFileName());
        }
        // Bare name: the platform's library search path.
        candidates << QStringLiteral("clash");
    }
    QStringList reasons;
    for (const QString &c : candidates) {
        if (c.contains('/') && !QFileInfo::exists(c)) {
            reasons << c + ": not found";
            continue;
        }
        lib_.setFileName(c);
        if (lib_.load()) {
            error_.clear();
            return true;
        }
        reasons << lib_.errorString();
    }
    error_ = reasons.join("; ");
    return false;
}

QFunctionPointer NativeLibrary::resolve(const char *name) {
    if (recordCalls_) calls_ << QString::fromLatin1(name);
    auto it = cache_.constFind(name);
    if (it != cache_.constEnd()) return *it;
    QFunctionPointer p = lib_.isLoaded() ? lib_.resolve(name) : nullptr;
    if (!p) {
        // A core without this export is unusable; say which one and stop rather than crash.
        const QString why =
            QStringLiteral("core export %1 missing in %2").arg(QString::fromLatin1(name), lib_.fileName());
        std::fprintf(stderr, "%s\n", qPrintable(why));
        std::fflush(stderr);
        qFatal("%s", qPrintable(why));
    }
    cache_.insert(name, p);
    return p;
}

long long NativeLibrary::set_home_dir(const QString &dir) {
    return as<decltype(&::set_home_dir)>(resolve("set_home_dir"))(dir.toUtf8().constData());
}
long long NativeLibrary::clash_init(const QString &homeDir) {
    return as<decltype(&::clash_init)>(resolve("clash_init"))(homeDir.toUtf8().constData());
}
long long NativeLibrary::set_config(const QString &profilePath) {
    return as<decltype(&::set_config)>(resolve("set_config"))(profilePath.toUtf8().constData());
}
long long NativeLibrary::set_ext_controller(unsigned long long port) {
    return as<decltype(&::set_ext_controller)>(resolve("set_ext_controller"))(port);
}
unsigned char NativeLibrary::parse_options() { return as<decltype(&::parse_options)>(resolve("parse_options"))(); }
void NativeLibrary::init_native_api_bridge(void *bridge) {
    as<decltype(&::init_native_api_bridge)>(resolve("init_native_api_bridge"))(bridge);
}
QByteArray NativeLibrary::get_traffic() { return copyOut(as<decltype(&::get_traffic)>(resolve("get_traffic"))()); }
QByteArray NativeLibrary::get_configs() { return copyOut(as<decltype(&::get_configs)>(resolve("get_configs"))()); }
QByteArray NativeLibrary::get_proxies() { return copyOut(as<decltype(&::get_proxies)>(resolve("get_proxies"))()); }
long NativeLibrary::change_config_field(const QByteArray &json) {
    return as<decltype(&::change_config_field)>(resolve("change_config_field"))(json.constData());
}
long NativeLibrary::change_proxy(const QString &group, const QString &member) {
    return as<decltype(&::change_proxy)>(resolve("change_proxy"))(group.toUtf8().constData(),
                                                                  member.toUtf8().constData());
}
long long NativeLibrary::is_config_valid(const QString &profilePath) {
    return as<decltype(&::is_config_valid)>(resolve("is_config_valid"))(profilePath.toUtf8().constData());
}
void NativeLibrary::async_test_delay(const QString &name, const QString &url, long timeoutMs, long port) {
    as<decltype(&::async_test_delay)>(resolve("async_test_delay"))(name.toUtf8().constData(), url.toUtf8().constData(),
                                                                   timeoutMs, port);
}
QByteArray NativeLibrary::get_controller_secret() {
    return copyOut(as<decltype(&::get_controller_secret)>(resolve("get_controller_secret"))());
}
QByteArray NativeLibrary::get_last_error() {
    return copyOut(as<decltype(&::get_last_error)>(resolve("get_last_error"))());
}

NativeLibrary &clashFFI() {
    static NativeLibrary lib;
    return lib;
}

void reportCoreLoadFailure(const QString &reason) {
    const QString text = QStringLiteral("Cannot load the proxy core (%1): %2").arg(coreFileName(), reason);
    std::fprintf(stderr, "%s\n", qPrintable(text));
    std::fflush(stderr);
    Announcer::instance().fatal(text);
}

// ---- receive ports -------------------------------------------------------------------------

namespace {
// Ports by id, touched only on the UI thread; the core's threads go through a queued call.
QHash<long long, QPointer<ReceivePort>> &ports() {
    static QHash<long long, QPointer<ReceivePort>> map;
    return map;
}
std::atomic<long long> g_nextPort{1};
QObject *g_dispatcher = nullptr;

void deliver(long long port, const QByteArray &json) {
    auto it = ports().find(port);
    if (it == ports().end() || !*it || (*it)->isClosed()) return;
    emit(*it)->message(json);
}

void postFromCore(void *, std::int64_t port, const char *json) {
    QByteArray copy = json ? QByteArray(json) : QByteArray();
    if (!g_dispatcher) return;
    QMetaObject::invokeMethod(
        g_dispatcher, [port, copy] { deliver(port, copy); }, Qt::QueuedConnection);
}

clash_host_bridge g_bridge{nullptr, &postFromCore};
}  // namespace

ReceivePort::ReceivePort(QObject *parent) : QObject(parent), id_(g_nextPort++) { ports().insert(id_, this); }

ReceivePort::~ReceivePort() { ports().remove(id_); }

void ReceivePort::close() {
    closed_ = true;
    ports().remove(id_);
}

void initNativeBridge() {
    if (!g_dispatcher) g_dispatcher = new QObject(QCoreApplication::instance());
    clashFFI().init_native_api_bridge(&g_bridge);
}
