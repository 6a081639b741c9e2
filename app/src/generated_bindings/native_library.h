#pragma once
// Binding of the core library (libclash). Each export is looked up the first time it is called;
// returned strings are copied at once because the core reuses its buffers.

#include <QByteArray>
#include <QHash>
#include <QLibrary>
#include <QObject>
#include <QPointer>
#include <QString>

class NativeLibrary {
public:
    // Loads the core by file name: next to the executable first, then the library search path.
    // Returns false (see errorString()) when it cannot be loaded; nothing is resolved yet then.
    bool load(const QString &explicitPath = {});
    bool isLoaded() const { return lib_.isLoaded(); }
    QString errorString() const { return error_; }
    QString fileName() const { return lib_.fileName(); }

    long long set_home_dir(const QString &dir);
    long long clash_init(const QString &homeDir);
    long long set_config(const QString &profilePath);
    long long set_ext_controller(unsigned long long port);
    unsigned char parse_options();
    void init_native_api_bridge(void *bridge);
    QByteArray get_traffic();
    QByteArray get_configs();
    QByteArray get_proxies();
    long change_config_field(const QByteArray &json);
    long change_proxy(const QString &group, const QString &member);
    long long is_config_valid(const QString &profilePath);
    void async_test_delay(const QString &name, const QString &url, long timeoutMs, long port);
    QByteArray get_controller_secret();
    QByteArray get_last_error();

    // Exports called since recording was turned on, in call order; lets tests see which core calls
    // a run made. Off by default: a running client calls get_traffic every second.
    void setRecordCalls(bool on) { recordCalls_ = on; }
    const QStringList &calls() const { return calls_; }

private:
    QFunctionPointer resolve(const char *name);
    QLibrary lib_;
    QString error_;
    QHash<QByteArray, QFunctionPointer> cache_;
    bool recordCalls_ = false;
    QStringList calls_;
};

// The one binding every caller uses.
NativeLibrary &clashFFI();

// The console line and message box for a core that cannot be loaded.
void reportCoreLoadFailure(const QString &reason);

// A port the core posts messages to (the latency results). Messages arrive on the UI thread;
// a closed (destroyed) port drops whatever still arrives for it.
class ReceivePort : public QObject {
    Q_OBJECT
public:
    explicit ReceivePort(QObject *parent = nullptr);
    ~ReceivePort() override;
    long long nativePort() const { return id_; }
    void close();
    bool isClosed() const { return closed_; }

signals:
    void message(const QByteArray &json);

private:
    long long id_;
    bool closed_ = false;
};

// Hands the host's messaging entry points to the core (once per process).
void initNativeBridge();
