#pragma once
// What a profile link from outside (a web page, another program) may do: nothing until the user
// has said yes to the host and name it names, one question at a time, and never under the name
// of the panel's own profile.

#include <QCoroTask>
#include <QString>

namespace linkconsent {

// Takes the one place for a link's questions; false while another link holds it.
bool begin();
void end();
bool pending();

// The name a link's profile is kept under: the panel profile's names (in every language) and the
// reserved "config" are never given to a link; such a name gets "-link" appended.
QString nameForLink(const QString &requested);

// Asks whether to import profile `name` from `host`; true only on "Import". False at once when no
// presenter can show the question.
QCoro::Task<bool> ask(const QString &host, const QString &name);

}  // namespace linkconsent
