// The profile converter: rule providers flattened into plain rules.
#include "service/profile_converter.h"

#include "foundation/announcer.h"
#include "foundation/log.h"
#include "service/clash_service.h"
#include "service/clash_service_parts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <yaml-cpp/yaml.h>

using namespace clashsvc;

// ---------------------------------------------------------------------------------------------
// Profile conversion

namespace {
constexpr qint64 kMaxConvertedNodes = 2'000'000;
constexpr qint64 kMaxConvertedBytes = ClashService::kMaxDownloadBytes;

struct ConvertError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Writes `node` out as plain data. Aliases are expanded, so every written node is counted and
// the output size is checked: a few lines of nested aliases cannot grow without bound.
class PlainWriter {
public:
    YAML::Emitter out;
    qint64 nodes = 0;

    void write(const YAML::Node &node) {
        if (++nodes > kMaxConvertedNodes) throw ConvertError("profile expands to too many nodes");
        if ((nodes & 1023) == 0 && static_cast<qint64>(out.size()) > kMaxConvertedBytes)
            throw ConvertError("profile expands beyond the size limit");
        switch (node.Type()) {
        case YAML::NodeType::Null:
        case YAML::NodeType::Undefined:
            out << YAML::Null;
            break;
        case YAML::NodeType::Scalar:
            scalar(node);
            break;
        case YAML::NodeType::Sequence:
            out << YAML::BeginSeq;
            for (const auto &item : node) write(item);
            out << YAML::EndSeq;
            break;
        case YAML::NodeType::Map:
            out << YAML::BeginMap;
            for (const auto &kv : node) {
                if (!kv.first.IsScalar()) throw ConvertError("a map key is not a string");
                out << YAML::Key;
                scalar(kv.first);
                out << YAML::Value;
                write(kv.second);
            }
            out << YAML::EndMap;
            break;
        }
    }
    void stringList(const QStringList &items) {
        out << YAML::BeginSeq;
        for (const QString &s : items) {
            ++nodes;
            out << s.toStdString();
        }
        out << YAML::EndSeq;
    }

private:
    void scalar(const YAML::Node &node) {
        // A quoted scalar stays a string ("123456" must not become a number).
        if (node.Tag() == "!") out << YAML::DoubleQuoted;
        out << node.Scalar();
    }
};

QStringList expandRules(const YAML::Node &rules, const QMap<QString, QStringList> &payloads) {
    if (!rules.IsSequence()) throw ConvertError("\"rules\" is missing or not a list");
    QStringList out;
    for (const auto &r : rules) {
        if (!r.IsScalar()) throw ConvertError("a rule is not a string");
        const QString rule = QString::fromStdString(r.Scalar());
        const QStringList fields = rule.split(',');
        if (fields.first() != QLatin1String("RULE-SET")) {
            bool empty = false;
            for (const QString &f : fields) empty = empty || f.isEmpty();
            if (!empty) out << rule;
            continue;
        }
        if (fields.size() < 3) throw ConvertError("RULE-SET rule without a policy: " + rule.toStdString());
        const QString &provider = fields.at(1);
        const QString &policy = fields.at(2);
        if (!payloads.contains(provider)) continue;
        for (const QString &line : payloads.value(provider)) {
            QStringList f = line.split(',');
            if (f.first().isEmpty()) throw ConvertError("provider line with an empty type: " + line.toStdString());
            if (f.first().at(0).isDigit() && f.first().at(0).unicode() < 128) f.prepend(QStringLiteral("IP-CIDR"));
            if (line.endsWith(QLatin1String("no-resolve"))) {
                f.insert(f.size() - 1, policy);
            } else {
                f.append(policy);
            }
            out << f.join(',');
            if (out.size() > kMaxConvertedNodes) throw ConvertError("too many rules");
        }
    }
    return out;
}

QString convertParsed(const YAML::Node &root, const QMap<QString, QStringList> &payloads) {
    const QStringList rules = expandRules(root["rules"], payloads);
    PlainWriter w;
    w.out << YAML::BeginMap;
    for (const auto &kv : root) {
        if (!kv.first.IsScalar()) throw ConvertError("a map key is not a string");
        w.out << YAML::Key << kv.first.Scalar() << YAML::Value;
        if (kv.first.Scalar() == "rules") {
            w.stringList(rules);
        } else {
            w.write(kv.second);
        }
    }
    w.out << YAML::EndMap;
    if (!w.out.good()) throw ConvertError(w.out.GetLastError());
    if (static_cast<qint64>(w.out.size()) > kMaxConvertedBytes) throw ConvertError("converted profile too large");
    return QString::fromUtf8(w.out.c_str(), static_cast<int>(w.out.size())) + '\n';
}

// Resolves a provider's "path" inside the work directory; empty when it points outside.
QString providerFile(const QString &workDir, const QString &path) {
    if (path.isEmpty() || workDir.isEmpty()) return {};
    const QString abs = QDir::cleanPath(QDir(workDir).absoluteFilePath(path));
    const QString root = QDir::cleanPath(QDir(workDir).absolutePath()) + '/';
    if (!abs.startsWith(root)) return {};
    return abs;
}
}  // namespace

QStringList providerPayloadLines(const QByteArray &content, const QString &behavior, const QString &format) {
    QStringList raw;
    bool fromYaml = false;
    if (format.toLower() != QLatin1String("text")) {
        try {
            const YAML::Node doc = YAML::Load(content.toStdString());
            if (doc.IsMap() && doc["payload"] && doc["payload"].IsSequence()) {
                for (const auto &item : doc["payload"]) {
                    if (item.IsScalar()) raw << QString::fromStdString(item.Scalar()).trimmed();
                    if (raw.size() > kMaxConvertedNodes) break;
                }
                fromYaml = true;
            }
        } catch (const std::exception &) {
        }
    }
    if (!fromYaml) {
        for (const QByteArray &l : content.split('\n')) {
            const QString line = QString::fromUtf8(l).trimmed();
            if (line.isEmpty() || line.startsWith('#')) continue;
            raw << line;
        }
    }
    const QString b = behavior.toLower();
    QStringList out;
    for (const QString &line : raw) {
        if (b == QLatin1String("domain")) {
            if (line.startsWith(QLatin1String("+."))) {
                out << "DOMAIN-SUFFIX," + line.mid(2);
            } else if (line.startsWith('.')) {
                out << "DOMAIN-SUFFIX," + line.mid(1);
            } else if (line.contains('*')) {
                debugLog("rule provider: wildcard domain skipped: " + line);
            } else {
                out << "DOMAIN," + line;
            }
        } else if (b == QLatin1String("ipcidr")) {
            out << (line.contains(':') ? "IP-CIDR6," : "IP-CIDR,") + line;
        } else {
            out << line;
        }
    }
    return out;
}

QString convertConfigWith(const QString &text, const QMap<QString, QStringList> &providerPayloads, QString *error) {
    try {
        const YAML::Node root = YAML::Load(text.toStdString());
        if (!root.IsMap() || !root["rule-providers"]) return {};
        return convertParsed(root, providerPayloads);
    } catch (const std::exception &e) {
        if (error) *error = QString::fromUtf8(e.what());
        return {};
    }
}

QCoro::Task<QString> convertConfig(const QString &text, const QString &workDir) {
    QString result;
    try {
        const YAML::Node root = YAML::Load(text.toStdString());
        if (root.IsMap() && root["rule-providers"]) {
            Announcer::instance().openLoading();
            QMap<QString, QStringList> payloads;
            const YAML::Node providers = root["rule-providers"];
            if (providers.IsMap()) {
                for (const auto &kv : providers) {
                    const QString name = QString::fromStdString(kv.first.as<std::string>());
                    const YAML::Node p = kv.second;
                    if (!p.IsMap()) continue;
                    auto field = [&p](const char *key) {
                        return p[key] && p[key].IsScalar() ? QString::fromStdString(p[key].Scalar()) : QString();
                    };
                    const QString type = field("type").toLower();
                    const QString behavior = field("behavior");
                    const QString format = field("format");
                    QByteArray content;
                    bool have = false;
                    if (type == QLatin1String("inline")) {
                        PlainWriter w;
                        w.out << YAML::BeginMap << YAML::Key << "payload" << YAML::Value;
                        w.write(p["payload"]);
                        w.out << YAML::EndMap;
                        content = QByteArray(w.out.c_str(), static_cast<int>(w.out.size()));
                        have = true;
                    } else if (type == QLatin1String("http")) {
                        const DownloadResult dl = co_await downloadProfile(QUrl(field("url")), QString(), 30000);
                        if (dl.ok) {
                            content = dl.body;
                            have = true;
                        }
                    }
                    if (!have && (type == QLatin1String("file") || type == QLatin1String("http"))) {
                        // An http provider falls back to its cached copy.
                        const QString file = providerFile(workDir, field("path"));
                        if (!file.isEmpty() && QFileInfo(file).isFile()) content = readCapped(file, &have);
                    }
                    if (!have) {
                        debugLog("rule provider " + name + ": no payload");
                        continue;
                    }
                    payloads.insert(name, providerPayloadLines(content, behavior, format));
                }
            }
            result = convertParsed(root, payloads);
        }
    } catch (const std::exception &e) {
        debugLog(QStringLiteral("convertConfig: ") + e.what());
        result.clear();
    }
    Announcer::instance().closeLoading();
    co_return result;
}

QCoro::Task<QString> convertConfig(const QString &text) {
    ClashService *service = runningService();
    co_return co_await convertConfig(text, service ? service->workDirectory() : QString());
}
