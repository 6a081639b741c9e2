#pragma once
// Small shared helpers of the screens.

#include <QDate>
#include <QDateTime>
#include <QString>

// ASCII e-mail syntax: dot-separated words of letters, digits, "_" and "-", one "@", and a domain
// of at least two such words. The text is not trimmed.
bool isEmailValid(const QString &text);

// "2025-03-05": the calendar fields as held by `t` (the caller picks local or UTC time).
QString formatDate(const QDateTime &t);
QString formatDate(const QDate &d);

// The text of every text node of an HTML fragment, in document order, entities decoded.
QString removeHtmlTags(const QString &html);

namespace helper {
// Decimal text of n left-padded with "0" to two characters.
QString _twoDigits(int n);
}  // namespace helper
