#pragma once
// The profile converter: a profile's rule providers flattened into plain rules, each provider
// line read the way the core reads it.

#include <QByteArray>
#include <QCoroTask>
#include <QMap>
#include <QString>
#include <QStringList>

// Flattens rule providers into plain rules; "" when the profile is to stay unchanged.
// Provider payloads come from each entry under "rule-providers": file providers from
// `workDir`, http providers downloaded, inline providers from their own payload.
QCoro::Task<QString> convertConfig(const QString &text, const QString &workDir);
// Uses the running service's work directory.
QCoro::Task<QString> convertConfig(const QString &text);
// The conversion itself with given payloads; "" with `error` set when it fails.
QString convertConfigWith(const QString &text, const QMap<QString, QStringList> &providerPayloads,
                          QString *error = nullptr);
// Payload lines of one provider document (YAML with "payload", or text lines), each expanded
// for its behaviour ("domain", "ipcidr", "classical") into the plain rule (without its policy)
// that matches what the core matches for it. Entries the core skips are left out; an entry no
// plain rule expresses (a '*' label, ".x" for subdomains only) is "RULE-SET": the rule then keeps
// its provider for the core to read.
QStringList providerPayloadLines(const QByteArray &content, const QString &behavior, const QString &format);
