#pragma once
// Links in the log without their secrets: subscription tokens ride in query values and
// user:password@ in the authority, of the link itself and of a link it carries.

#include <QString>

// `text` with userinfo replaced by "***@" and every query value by "***"; keys stay, so the
// line still shows what kind of link it was. Text that is no URL comes back with the same rules
// applied as far as they can be.
QString redactedUrl(const QString &text);
