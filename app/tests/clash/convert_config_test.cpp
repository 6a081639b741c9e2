// Rule-provider flattening: the worked examples, provider payload expansion, failures that
// leave the profile unchanged, and the bound on alias expansion.
#include "core_world.h"
#include "generated/json/base/json_value.h"
#include "recorders.h"

#include <QCoroTask>
#include <QFile>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace {

QString profileWith(const QStringList &rules, const QString &extra = {}) {
    QString y =
        "mixed-port: 7890\nrule-providers:\n  lan:\n    type: file\n    behavior: classical\n    path: lan.yaml\n";
    y += extra;
    y += "rules:\n";
    for (const QString &r : rules) y += "  - '" + r + "'\n";
    return y;
}

QStringList rulesOf(const QString &yaml) {
    QStringList out;
    const YAML::Node n = YAML::Load(yaml.toStdString());
    for (const auto &r : n["rules"]) out << QString::fromStdString(r.as<std::string>());
    return out;
}

struct Case {
    const char *name;
    QMap<QString, QStringList> payloads;
    QStringList before;
    QStringList after;
};

TEST(ConvertConfig, WorkedExamplesAndRuleRewriting) {
    const Case cases[] = {
        {"no payloads: rule sets and rules with an empty field go",
         {},
         {"RULE-SET,ads,REJECT", "DOMAIN-KEYWORD,video,,PROXY", "MATCH,DIRECT"},
         {"MATCH,DIRECT"}},
        {"payload lines get the policy, no-resolve stays last, digits become IP-CIDR",
         {{"lan", {"10.0.0.0/8,no-resolve", "DOMAIN-SUFFIX,local"}}},
         {"RULE-SET,lan,DIRECT"},
         {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", "DOMAIN-SUFFIX,local,DIRECT"}},
        {"order of the other rules is kept around an expansion",
         {{
             "lan",
             {"DOMAIN,a.example"},
         }},
         {"DOMAIN,first.example,PROXY", "RULE-SET,lan,DIRECT", "GEOIP,CN,DIRECT", "MATCH,PROXY"},
         {"DOMAIN,first.example,PROXY", "DOMAIN,a.example,DIRECT", "GEOIP,CN,DIRECT", "MATCH,PROXY"}},
        {"an unknown provider drops only its rule",
         {{"lan", {"DOMAIN,a.example"}}},
         {"RULE-SET,other,REJECT", "RULE-SET,lan,PROXY"},
         {"DOMAIN,a.example,PROXY"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        const QString out = convertConfigWith(profileWith(c.before), c.payloads, &error);
        ASSERT_FALSE(out.isEmpty()) << error.toStdString();
        EXPECT_EQ(rulesOf(out), c.after);
        // Everything else of the profile survives.
        const YAML::Node n = YAML::Load(out.toStdString());
        EXPECT_EQ(n["mixed-port"].as<int>(), 7890);
        EXPECT_TRUE(n["rule-providers"]["lan"].IsMap());
    }
}

TEST(ConvertConfig, ProfilesThatStayUnchanged) {
    struct Bad {
        const char *name;
        QString text;
        QMap<QString, QStringList> payloads;
    };
    const Bad cases[] = {
        {"no rule-providers", "mixed-port: 1\nrules:\n  - MATCH,DIRECT\n", {}},
        {"RULE-SET with two fields", profileWith({"RULE-SET,lan", "MATCH,DIRECT"}), {{"lan", {"DOMAIN,x"}}}},
        {"malformed YAML", "rule-providers: {a: [1, 2\nrules: [", {}},
        {"rules missing", "rule-providers:\n  lan: {type: file}\n", {}},
        {"rules not a list", "rule-providers:\n  lan: {type: file}\nrules: MATCH,DIRECT\n", {}},
        {"a rule that is not a string", "rule-providers:\n  lan: {type: file}\nrules:\n  - [a, b]\n", {}},
        {"payload line with an empty first field", profileWith({"RULE-SET,lan,DIRECT"}), {{"lan", {",x"}}}},
        {"a non-string map key", "rule-providers:\n  lan: {type: file}\n? [a]\n: 1\nrules: [MATCH,DIRECT]\n", {}},
    };
    for (const Bad &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(convertConfigWith(c.text, c.payloads), QString());
    }
}

TEST(ConvertConfig, QuotedScalarsStayStrings) {
    const QString in = profileWith({"MATCH,DIRECT"},
                                   "proxies:\n  - {name: a, type: ss, server: 1.2.3.4, port: 443, password: '123456', "
                                   "udp: true, cipher: aes-128-gcm, note: 'true'}\n");
    const QString out = convertConfigWith(in, {});
    ASSERT_FALSE(out.isEmpty());
    const YAML::Node p = YAML::Load(out.toStdString())["proxies"][0];
    EXPECT_EQ(p["password"].Tag(), "!");  // still quoted
    EXPECT_EQ(p["password"].as<std::string>(), "123456");
    EXPECT_EQ(p["note"].Tag(), "!");
    EXPECT_EQ(p["port"].Tag(), "?");  // plain number stays plain
    EXPECT_EQ(p["udp"].as<bool>(), true);
}

TEST(ConvertConfig, AliasExpansionIsBounded) {
    // Each level doubles ten times: 10^9 leaves if expanded without bound.
    QString bomb = "rule-providers:\n  lan: {type: file}\na0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i < 10; ++i) {
        bomb += QStringLiteral("a%1: &a%1 [").arg(i);
        for (int j = 0; j < 10; ++j) bomb += QStringLiteral("*a%1%2").arg(i - 1).arg(j < 9 ? ", " : "");
        bomb += "]\n";
    }
    bomb += "rules:\n  - MATCH,DIRECT\n";
    QString error;
    EXPECT_EQ(convertConfigWith(bomb, {}, &error), QString());
    EXPECT_FALSE(error.isEmpty());

    // A modest alias use still converts, expanded.
    const QString ok = "rule-providers:\n  lan: {type: file}\nbase: &b {a: 1}\nuse: *b\nrules:\n  - MATCH,DIRECT\n";
    const QString out = convertConfigWith(ok, {});
    ASSERT_FALSE(out.isEmpty());
    EXPECT_EQ(YAML::Load(out.toStdString())["use"]["a"].as<int>(), 1);
}

TEST(ProviderPayload, ExpandsEachBehaviourAndFormat) {
    struct P {
        const char *name;
        QByteArray content;
        QString behavior, format;
        QStringList lines;
    };
    const P cases[] = {
        {"classical YAML",
         "payload:\n  - DOMAIN-SUFFIX,local\n  - '10.0.0.0/8,no-resolve'\n",
         "classical",
         "",
         {"DOMAIN-SUFFIX,local", "10.0.0.0/8,no-resolve"}},
        {"classical text with comments",
         "# lan\nDOMAIN,a.example\n\n  IP-CIDR,1.0.0.0/8  \n",
         "classical",
         "text",
         {"DOMAIN,a.example", "IP-CIDR,1.0.0.0/8"}},
        {"domain",
         "payload:\n  - '+.google.com'\n  - '.blogger.com'\n  - books.example\n  - '*.*.microsoft.com'\n",
         "domain",
         "yaml",
         {"DOMAIN-SUFFIX,google.com", "RULE-SET", "DOMAIN,books.example", "RULE-SET"}},
        {"ipcidr",
         "payload:\n  - '192.168.1.0/24'\n  - 'fe80::/10'\n",
         "ipcidr",
         "",
         {"IP-CIDR,192.168.1.0/24", "IP-CIDR6,fe80::/10"}},
        {"text without format falls back to lines", "DOMAIN,b.example\n", "classical", "", {"DOMAIN,b.example"}},
    };
    for (const P &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(providerPayloadLines(c.content, c.behavior, c.format), c.lines);
    }
}

TEST(ConvertConfig, FillsPayloadsFromFileHttpAndInlineProviders) {
    const QString work = pmtest::tempDir() + "/convert-work";
    QDir().mkpath(work + "/ruleset");
    QFile f(work + "/ruleset/lan.yaml");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("payload:\n  - '10.0.0.0/8,no-resolve'\n  - DOMAIN-SUFFIX,local\n");
    f.close();
    // A provider pointing outside the work directory is not read.
    QFile outside(pmtest::tempDir() + "/secret.yaml");
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    outside.write("payload:\n  - DOMAIN,leaked.example\n");
    outside.close();

    clashtest::HttpServer server;
    server.route("/ads.txt", {200, "# ads\nads.example\n"});
    const QString text = QStringLiteral(
                             "rule-providers:\n"
                             "  lan: {type: file, behavior: classical, path: ./ruleset/lan.yaml}\n"
                             "  ads: {type: http, behavior: domain, format: text, url: '%1', path: ./ruleset/ads.txt}\n"
                             "  inl: {type: inline, behavior: classical, payload: ['DST-PORT,22']}\n"
                             "  esc: {type: file, behavior: classical, path: ../secret.yaml}\n"
                             "rules:\n"
                             "  - RULE-SET,lan,DIRECT\n  - RULE-SET,ads,REJECT\n  - RULE-SET,inl,PROXY\n"
                             "  - RULE-SET,esc,PROXY\n  - MATCH,PROXY\n")
                             .arg(server.url("/ads.txt"));
    pmtest::RequestRecorder asked;
    const QString out = pmtest::runResult(convertConfig(text, work));
    EXPECT_EQ(asked.requests, (QStringList{"loading open", "loading close"}));
    ASSERT_FALSE(out.isEmpty());
    EXPECT_EQ(rulesOf(out), (QStringList{"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", "DOMAIN-SUFFIX,local,DIRECT",
                                         "DOMAIN,ads.example,REJECT", "DST-PORT,22,PROXY", "MATCH,PROXY"}));
    EXPECT_EQ(server.seen.value("/ads.txt").value("user-agent"), "clash");
}

TEST(ConvertConfig, ClosesTheCallersLoadingDialogWhenItOpenedNone) {
    pmtest::RequestRecorder asked;
    EXPECT_EQ(pmtest::runResult(convertConfig("mixed-port: 1\nrules: [MATCH,DIRECT]\n", pmtest::tempDir())), QString());
    EXPECT_EQ(asked.requests, QStringList{"loading close"});
}

// The table the core's tests read too: each provider line becomes the rules the core routes as it
// routes the line itself.
TEST(ProviderPayload, ExpandsEveryLineOfTheSharedTableAsTheCoreReadsIt) {
    QFile f(PM_SOURCE_DIR "/tests/data/rule_provider_lines.json");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const std::optional<Json> table = parseJson(f.readAll());
    ASSERT_TRUE(table && table->contains("cases"));
    ASSERT_GE(table->at("cases").size(), 10u);
    for (const Json &c : table->at("cases")) {
        const QString line = qstr(c.at("line").get<std::string>());
        const QString behavior = qstr(c.at("behavior").get<std::string>());
        SCOPED_TRACE((behavior + " " + line).toStdString());
        QStringList expected;
        for (const Json &r : c.at("rules")) expected << qstr(r.get<std::string>());
        const QString profile = "rule-providers:\n  set: {type: file, behavior: " + behavior +
                                ", path: set.txt}\n"
                                "rules:\n  - RULE-SET,set,P\n";
        QString error;
        const QString out =
            convertConfigWith(profile, {{"set", providerPayloadLines(line.toUtf8(), behavior, "text")}}, &error);
        ASSERT_FALSE(out.isEmpty()) << error.toStdString();
        EXPECT_EQ(rulesOf(out), expected);
    }
}

}  // namespace
