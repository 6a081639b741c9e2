// The profile converter: rule providers flattened into plain rules.
#include "service/profile_converter.h"

#include "foundation/announcer.h"
#include "foundation/log.h"
#include "service/clash_service.h"
#include "service/clash_service_parts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QUrl>

#include <yaml-cpp/yaml.h>

using namespace clashsvc;

// ---------------------------------------------------------------------------------------------
// Profile conversion

namespace {
// A provider line the converter leaves to the core (see expandRules).
const QString kAnsweredByProvider = QStringLiteral("RULE-SET");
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
        case YAML::NodeType::Undefined: out << YAML::Null; break;
        case YAML::NodeType::Scalar: scalar(node); break;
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
        bool byProvider = false;
        for (const QString &line : payloads.value(provider)) {
            if (line == kAnsweredByProvider) {
                byProvider = true;
                continue;
            }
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
        // The lines no plain rule expresses: the core matches them through the provider itself,
        // which stays in "rule-providers". Beside the lines above, under the same policy, first
        // match is unchanged.
        if (byProvider) out << rule;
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

namespace {
// An entry as the core takes it from a provider: trimmed, one pair of matching quotes removed.
QString providerEntry(const QString &line) {
    QString e = line.trimmed();
    if (e.size() >= 2 && (e.front() == '\'' || e.front() == '"') && e.back() == e.front())
        e = e.mid(1, e.size() - 2).trimmed();
    return e;
}

// Lower case, one trailing dot dropped: how the core compares domains.
QString normalizedDomain(const QString &d) {
    QString n = d.toLower();
    if (n.endsWith('.')) n.chop(1);
    return n;
}

bool isSubnet(const QString &text, bool allowBare) {
    if (!text.contains('/')) return allowBare && !QHostAddress(text).isNull();
    return QHostAddress::parseSubnet(text).second >= 0;
}

// "+.x" is x and its subdomains, "x" the host alone; ".x" (subdomains only) and '*' labels have
// no plain rule, so the provider's own RULE-SET answers them.
QString domainEntryRule(const QString &entry) {
    const QString d = normalizedDomain(entry);
    if (d.isEmpty() || d.contains(',')) return {};
    QString base = d;
    bool suffix = false;
    if (base.startsWith(QLatin1String("+."))) {
        base = base.mid(2);
        suffix = true;
    } else if (base.startsWith('.')) {
        return base.size() > 1 ? kAnsweredByProvider : QString();
    }
    if (base.isEmpty()) return {};
    if (base.contains('*')) return kAnsweredByProvider;
    return (suffix ? QStringLiteral("DOMAIN-SUFFIX,") : QStringLiteral("DOMAIN,")) + base;
}

// A lone address is a host route.
QString cidrEntryRule(const QString &entry) {
    if (!isSubnet(entry, true)) return {};
    const bool v6 = entry.contains(':');
    const QString cidr = entry.contains('/') ? entry : entry + (v6 ? QStringLiteral("/128") : QStringLiteral("/32"));
    return (v6 ? QStringLiteral("IP-CIDR6,") : QStringLiteral("IP-CIDR,")) + cidr;
}

// Lines of the plain types whose value a rule takes as it is go through; a line starting with a
// digit is a CIDR (the rule gets its type when expanded). Anything else the core reads itself:
// a type it may know better, or an entry it skips.
QString classicalEntryRule(const QString &entry) {
    static const QStringList plain{"DOMAIN",   "DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "GEOIP",    "IP-CIDR",
                                   "IP-CIDR6", "SRC-IP-CIDR",   "SRC-PORT",       "DST-PORT", "PROCESS-NAME"};
    if (entry.front().isDigit() && entry.front().unicode() < 128) return entry;
    const QStringList f = entry.split(',');
    const QString type = f.first().trimmed().toUpper();
    if (!plain.contains(type) || f.size() < 2 || f.at(1).trimmed().isEmpty()) return kAnsweredByProvider;
    if (type.contains(QLatin1String("CIDR")) && !isSubnet(f.at(1).trimmed(), false)) return kAnsweredByProvider;
    return entry;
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
        } catch (const std::exception &) {}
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
        const QString entry = providerEntry(line);
        if (entry.isEmpty()) continue;
        QString rule;
        if (b == QLatin1String("domain")) {
            rule = domainEntryRule(entry);
        } else if (b == QLatin1String("ipcidr")) {
            rule = cidrEntryRule(entry);
        } else {
            rule = classicalEntryRule(entry);
        }
        if (rule.isEmpty()) {
            debugLog("rule provider: entry the core skips: " + entry);
            continue;
        }
        out << rule;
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
