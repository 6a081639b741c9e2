#include "tools/helper.h"

#include <QRegularExpression>

#include <gumbo.h>

bool isEmailValid(const QString &text) {
    // anchoredPattern, because "$" alone would also accept a trailing newline.
    static const QRegularExpression re(
        QRegularExpression::anchoredPattern(QStringLiteral("[\\w-]+(\\.[\\w-]+)*@[\\w-]+(\\.[\\w-]+)+")));
    return re.match(text).hasMatch();
}

QString helper::_twoDigits(int n) {
    // Negative numbers keep their sign in front of the padding, as "-5" does not need any.
    return n >= 0 && n < 10 ? QStringLiteral("0") + QString::number(n) : QString::number(n);
}

QString formatDate(const QDate &d) {
    return QString::number(d.year()) + '-' + helper::_twoDigits(d.month()) + '-' + helper::_twoDigits(d.day());
}

QString formatDate(const QDateTime &t) { return formatDate(t.date()); }

namespace {
void collectText(const GumboNode *node, std::string &out) {
    switch (node->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA: out += node->v.text.text; return;
    case GUMBO_NODE_DOCUMENT:
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: {
        const GumboVector &children =
            node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
        for (unsigned i = 0; i < children.length; ++i)
            collectText(static_cast<const GumboNode *>(children.data[i]), out);
        return;
    }
    case GUMBO_NODE_COMMENT: return;
    }
}
}  // namespace

QString removeHtmlTags(const QString &html) {
    const QByteArray utf8 = html.toUtf8();
    GumboOutput *output = gumbo_parse_with_options(&kGumboDefaultOptions, utf8.constData(), utf8.size());
    std::string text;
    collectText(output->document, text);
    gumbo_destroy_output(&kGumboDefaultOptions, output);
    return QString::fromStdString(text);
}
