#include "recorders.h"

#include "foundation/log.h"

namespace pmtest {

NoticeRecorder::NoticeRecorder() {
    connect(&Announcer::instance(), &Announcer::noticeRequested, this, [this](const Notice &n) {
        shown.push_back({n.kind, n.text});
    });
}

int NoticeRecorder::indexOf(const QString &text) const {
    for (int i = 0; i < shown.size(); ++i)
        if (shown[i].text == text) return i;
    return -1;
}

namespace {
QString routeText(const RouteRequest &r) {
    switch (r.kind) {
    case RouteKind::Push: return "push " + r.name;
    case RouteKind::ReplaceAll: return "replaceAll " + r.name;
    case RouteKind::PopToOrPush: return "popToOrPush " + r.name;
    case RouteKind::PopToOrReplaceAll: return "popToOrReplaceAll " + r.name;
    }
    return {};
}
}  // namespace

RequestRecorder::RequestRecorder() {
    Announcer &say = Announcer::instance();
    connect(&say, &Announcer::routeRequested, this, [this](const RouteRequest &r) { requests << routeText(r); });
    connect(&say, &Announcer::loadingOpenRequested, this, [this] { requests << "loading open"; });
    connect(&say, &Announcer::loadingCloseRequested, this, [this] { requests << "loading close"; });
    connect(&say, &Announcer::copyRequested, this, [this](const QString &t) { requests << "copy " + t; });
    connect(&say, &Announcer::windowRequested, this,
            [this](WindowRequest w) { requests << (w == WindowRequest::Show ? "window show" : "window close"); });
}

QStringList RequestRecorder::routes() const {
    QStringList out;
    for (const QString &r : requests)
        if (r.startsWith("push ") || r.startsWith("replaceAll ") || r.startsWith("popTo")) out << r;
    return out;
}

namespace {
QStringList *g_logLines = nullptr;
}

LogLines::LogLines() {
    g_logLines = &lines;
    setDebugLogSink([](const QString &line) {
        if (g_logLines) g_logLines->push_back(line);
    });
}

LogLines::~LogLines() {
    setDebugLogSink({});
    g_logLines = nullptr;
}

bool LogLines::containsPart(const QString &part) const {
    for (const QString &l : lines)
        if (l.contains(part)) return true;
    return false;
}

namespace {
QStringList *g_messages = nullptr;
QtMessageHandler g_previous = nullptr;
void capture(QtMsgType type, const QMessageLogContext &ctx, const QString &msg) {
    if (g_messages) g_messages->push_back(msg);
    if (g_previous) g_previous(type, ctx, msg);
}
}  // namespace

LogRecorder::LogRecorder() {
    g_messages = new QStringList;
    g_previous = qInstallMessageHandler(capture);
}

LogRecorder::~LogRecorder() {
    qInstallMessageHandler(g_previous);
    delete g_messages;
    g_messages = nullptr;
}

QStringList LogRecorder::lines() const { return *g_messages; }

bool LogRecorder::contains(const QString &part) const {
    for (const auto &l : *g_messages)
        if (l.contains(part)) return true;
    return false;
}

UrlRecorder::UrlRecorder() : previous_(Launcher::desktopOpener()) {
    Launcher::setCurrent(std::make_unique<RecordingLauncher>(&opened));
    Launcher::setDesktopOpener([this](const QUrl &url) {
        opened << url;
        return true;
    });
}

UrlRecorder::~UrlRecorder() {
    Launcher::setCurrent(nullptr);
    Launcher::setDesktopOpener(previous_);
}

}  // namespace pmtest
