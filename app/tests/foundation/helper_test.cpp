#include "qt_printers.h"
#include "tools/helper.h"

#include <QTimeZone>
#include <gtest/gtest.h>

namespace {

TEST(Helper, IsEmailValid) {
    struct Case {
        const char *text;
        bool valid;
    };
    const Case cases[] = {
        {"demo@example.com", true},
        {"first.last@mail.example.co", true},
        {"a-b_c@my-host_1.example-x.org", true},
        {"-lead@-x.-y", true},      // hyphens and underscores anywhere in a word
        {"user@localhost", false},  // one-word domain
        {"a+tag@example.com", false},
        {"a..b@example.com", false},
        {"a@example..com", false},
        {".a@example.com", false},
        {" demo@example.com", false},
        {"demo@example.com ", false},
        {"demo@example.com\n", false},  // "$" must not accept a final newline
        {"müller@example.com", false},
        {"demo@exämple.com", false},
        {"a@b@example.com", false},
        {"", false},
    };
    for (const Case &c : cases) { EXPECT_EQ(isEmailValid(QString::fromUtf8(c.text)), c.valid) << c.text; }
}

TEST(Helper, FormatDateAndTwoDigits) {
    EXPECT_EQ(formatDate(QDateTime(QDate(2025, 3, 5), QTime(23, 59, 59))), "2025-03-05");
    EXPECT_EQ(formatDate(QDate(2024, 12, 31)), "2024-12-31");
    EXPECT_EQ(formatDate(QDate(987, 1, 9)), "987-01-09");  // the year is not padded
    EXPECT_EQ(formatDate(QDate(5, 10, 10)), "5-10-10");
    // The fields as held: a UTC time is not shifted to local time.
    EXPECT_EQ(formatDate(QDateTime(QDate(2025, 1, 1), QTime(0, 30), QTimeZone(0))), "2025-01-01");
    EXPECT_EQ(helper::_twoDigits(0), "00");
    EXPECT_EQ(helper::_twoDigits(7), "07");
    EXPECT_EQ(helper::_twoDigits(10), "10");
    EXPECT_EQ(helper::_twoDigits(123), "123");
    EXPECT_EQ(helper::_twoDigits(-5), "-5");
}

TEST(Helper, RemoveHtmlTags) {
    struct Case {
        const char *html, *text;
    };
    const Case cases[] = {
        {"<p>Fast <b>and <i>safe</i></b></p><ul><li>one<li>two</ul>", "Fast and safeonetwo"},
        {"Tom &amp; Jerry &lt;3 &#x4E2D;&copy;", "Tom & Jerry <3 中©"},
        {"<div title=\"hidden attr\">shown<!-- not this --></div>", "shown"},
        {"plain text", "plain text"},
        {"<p>unclosed <b>bold", "unclosed bold"},
        {"", ""},
        {"<br/><hr>", ""},
        {"每月 <b>100GB</b>", "每月 100GB"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(removeHtmlTags(QString::fromUtf8(c.html)), QString::fromUtf8(c.text)) << c.html;
    }
}

}  // namespace
