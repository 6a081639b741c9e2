// demo-panel --listen 127.0.0.1:PORT [--data FILE] [--state FILE] [--port-file FILE] [--profile FILE] [--nodes FILE]
//            [--fault JSON]...
//
// --state keeps accounts, plans, orders and sign-ins in FILE: read at start when it exists, written
// after every request that may change them.
// --nodes takes the file that scripts/demo-nodes writes: the servers then point at those real nodes.
// --try-out PLAN_ID gives every new account that plan for a day, as the panel's trial setting does.
// A stand-in for a v2board panel on loopback. Site discovery answers at "/", the API lives under
// "/api/v1/", the web pages under "/site", payment pages under "/pay/<trade_no>". E-mail codes are
// printed here instead of mailed. Tests steer it through "/__control/...":
//   POST   /__control/faults    {"path","method","kind","ms","status","message","body","content_type","times"}
//          kinds: delay, status, html, malformed, drop, hang, stall (body left unread), body (verbatim),
//          oversize ("bytes", "length": false = no Content-Length), drip (the answer one byte per "ms"),
//          redirect ("location"; none = the same path again, for ever)
//   DELETE /__control/faults    clear them
//   GET    /__control/requests  what arrived (method, path, headers, body); DELETE clears
//   POST   /__control/users     {"email", "set": {field: value}} changes or adds an account
//   GET    /__control/codes?email=  the last e-mail code sent to that address
//   DELETE /__control/codes    forget every code and its 60-second resend lock
//   POST   /__control/config   {"set": {key: value}} changes the guest settings ("is_email_verify", ...)
//   POST   /__control/orders/paid    {"trade_no"} or {"email"}: marks a pending order paid (plan activated)
//   POST   /__control/orders/status  {"trade_no", "status"}: sets an order's status as given
#include "panel.h"

#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>
#include <QTextStream>

#include <cstdio>

namespace {
[[noreturn]] void usage(const char *why) {
    std::fprintf(
        stderr,
        "demo-panel: %s\nusage: demo-panel --listen 127.0.0.1:PORT [--data FILE] [--state FILE] [--port-file FILE] "
        "[--profile FILE] [--nodes FILE] [--try-out PLAN_ID] [--fault JSON]...\n",
        why);
    std::exit(2);
}
QByteArray readFile(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) usage(qPrintable("cannot read " + path));
    return f.readAll();
}
void saveState(const QString &path, const Json &state) {
    QSaveFile f(path);  // whole or not at all
    const QByteArray text = QByteArray::fromStdString(state.dump(1));
    if (!f.open(QIODevice::WriteOnly) || !f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        f.write(text) != text.size() || !f.commit())
        std::fprintf(stderr, "demo-panel: cannot write the state file %s\n", qPrintable(path));
}
}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QString listen = QStringLiteral("127.0.0.1:0"), dataFile, stateFile, portFile, profileFile, nodesFile, tryOut;
    QStringList faults;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        auto next = [&]() -> QString {
            if (i + 1 >= args.size()) usage(qPrintable(args[i] + " needs a value"));
            return args[++i];
        };
        if (args[i] == "--listen") listen = next();
        else if (args[i] == "--data") dataFile = next();
        else if (args[i] == "--state") stateFile = next();
        else if (args[i] == "--port-file") portFile = next();
        else if (args[i] == "--profile") profileFile = next();
        else if (args[i] == "--fault") faults << next();
        else if (args[i] == "--nodes") nodesFile = next();
        else if (args[i] == "--try-out") tryOut = next();
        else usage(qPrintable("unknown argument " + args[i]));
    }
    const int colon = listen.lastIndexOf(':');
    const QHostAddress host(listen.left(colon));
    bool ok = false;
    const int port = listen.mid(colon + 1).toInt(&ok);
    if (colon < 0 || !ok || port < 0 || port > 65535) usage("bad --listen");
    if (!host.isLoopback()) usage("listens on a loopback address only");

    Json data = builtInDemoData();
    if (!stateFile.isEmpty() && QFile::exists(stateFile)) {
        const QByteArray text = readFile(stateFile);
        Json saved = Json::parse(text.constData(), text.constData() + text.size(), nullptr, false);
        if (saved.is_discarded() || !saved.is_object()) usage(qPrintable(stateFile + " is not a saved state"));
        data = std::move(saved);
        std::printf("demo-panel: accounts and orders from %s\n", qPrintable(stateFile));
    }
    if (!dataFile.isEmpty()) {
        const QByteArray text = readFile(dataFile);
        Json given = Json::parse(text.constData(), text.constData() + text.size(), nullptr, false);
        if (given.is_discarded() || !given.is_object()) usage("--data is not a JSON object");
        for (auto it = given.begin(); it != given.end(); ++it)
            data[it.key()] = it.value();  // sections replace the demo's
    }
    if (!tryOut.isEmpty()) {
        bool planOk = false;
        const int plan = tryOut.toInt(&planOk);
        if (!planOk) usage("--try-out takes a plan id");
        data["try_out"] = Json{{"plan_id", plan}, {"hours", 24}};
    }
    Panel panel(data);
    if (!profileFile.isEmpty()) panel.setProfile(readFile(profileFile));
    if (!nodesFile.isEmpty()) {
        const QByteArray text = readFile(nodesFile);
        Json nodes = Json::parse(text.constData(), text.constData() + text.size(), nullptr, false);
        if (nodes.is_discarded() || !nodes.is_object()) usage("--nodes is not a JSON object");
        panel.setNodes(nodes);
    }
    for (const QString &f : faults) {
        Json fault = Json::parse(f.toStdString(), nullptr, false);
        if (fault.is_discarded() || !fault.is_object()) usage("--fault is not a JSON object");
        panel.addFault(fault);
    }
    HttpServer server(
        [&](const HttpReq &r) {
            HttpResp resp = panel.handle(r);
            if (!stateFile.isEmpty() && r.method != "GET" && r.method != "HEAD") saveState(stateFile, panel.snapshot());
            return resp;
        },
        [&](const HttpReq &r) { return panel.stalls(r); });
    if (!server.listen(host, quint16(port))) usage("cannot listen");
    const QString base = QStringLiteral("http://%1:%2").arg(host.toString()).arg(server.port());
    panel.setBaseUrl(base);
    if (!portFile.isEmpty()) {
        QFile f(portFile + ".tmp");
        if (!f.open(QIODevice::WriteOnly) || f.write(QByteArray::number(server.port())) < 0)
            usage("cannot write --port-file");
        f.close();
        QFile::remove(portFile);
        f.rename(portFile);  // appears whole
    }
    std::printf("demo-panel listening on %s (site discovery %s/)\n", qPrintable(base), qPrintable(base));
    std::fflush(stdout);
    return app.exec();
}
